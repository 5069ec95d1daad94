#pragma once
#include "support/csr.hpp"
// Helpers of the CA tests: temporary directories, CSRs made with OpenSSL,
// and the openssl command-line tool as the independent judge.
#include <string>
#include <vector>

#include "crypto/openssl.hpp"
#include "ca/policy.hpp"

namespace catest {

// A server-certificate profile for `name` ("service:<name>", one DNS SAN).
policy::CertProfile service_profile(const std::string& name, std::uint32_t validity_days,
                                    const std::string& key_usage);

// The whole file as bytes.
std::vector<std::uint8_t> bytes_of(const std::string& path);

// A fresh directory under the temp dir, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;
    std::string read(const std::string& name) const;

  private:
    std::string path_;
};

using testsupport::make_csr;
crypto::PKey p256();
// A key made by EVP_PKEY_Q_keygen-like generation: "RSA" with bits, "EC" with a
// curve name, "DSA" with bits, "ED25519".
crypto::PKey key_of(const std::string& type, unsigned bits = 0, const std::string& curve = {});

struct Cmd {
    int status = -1;
    std::string out;  // stdout and stderr
};
// Runs the openssl tool with the arguments (no shell).
Cmd openssl(const std::vector<std::string>& args);

}  // namespace catest
