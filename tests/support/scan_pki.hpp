#pragma once
// Certificates for probing tests, as files an `openssl s_server` serves: a
// root and an intermediate CA (also an expired intermediate), and leaves of
// any key type, validity and names under either, or self-signed. Files live
// in a temporary folder removed at the end.
#include <chrono>
#include <string>
#include <vector>

#include "crypto/openssl.hpp"

namespace testsupport {

enum class KeyKind { ec_p256, rsa_2048, rsa_1024 };

struct ScanLeafSpec {
    std::string common_name = "probe.localhost";  // empty: no CN entry
    std::vector<std::string> dns_names{"probe.localhost"};
    std::vector<std::string> ip_addresses;  // IP SANs after the DNS ones
    KeyKind key = KeyKind::ec_p256;
    enum class Issuer { intermediate, expired_intermediate, self } issuer = Issuer::intermediate;
    std::chrono::seconds not_before{-3600};  // relative to now
    std::chrono::seconds not_after{std::chrono::hours(24 * 90)};
    long serial = 0;  // 0: the next number
};

struct ScanCert {
    std::string cert_file;        // the leaf alone
    std::string key_file;         // its key
    std::string chain_file;       // the intermediate(s) sent after it; empty for none
    std::string fingerprint_hex;  // SHA-256 of the leaf's DER, lower-case hex
    std::string pem;
};

class ScanPki {
  public:
    ScanPki();
    ~ScanPki();
    ScanPki(const ScanPki&) = delete;
    ScanPki& operator=(const ScanPki&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& root_file() const { return root_file_; }
    ScanCert leaf(const ScanLeafSpec& spec);

  private:
    struct Ca {
        crypto::PKey key;
        crypto::X509Ptr cert;
        std::string file;
    };
    std::string dir_, root_file_;
    Ca root_, intermediate_, expired_;
    long next_serial_ = 100;
};

}  // namespace testsupport
