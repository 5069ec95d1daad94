#pragma once
// A throwaway PKI for TLS tests: a CA, a server certificate for localhost and
// 127.0.0.1, a client certificate, and a client certificate from a second,
// untrusted CA. Every file lives in a temporary folder removed at the end.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct IssuedCert {
    std::string cert_file;  // PEM
    std::string key_file;   // PEM, unencrypted PKCS#8
    std::string cert_pem;
    std::string der;  // the certificate's DER bytes
};

// A self-signed P-256 certificate with a chosen serial, names and
// (optionally) an authority key identifier, for tests that read
// certificate facts.
struct LeafSpec {
    std::vector<std::uint8_t> serial{0x01, 0x02};  // big-endian magnitude
    std::string common_name = "leaf.test";
    std::vector<std::string> dns_names{"leaf.test"};
    bool authority_key_id = true;
    // ASN.1 time texts ("99991231235959Z"); unset: now and thirty days on.
    std::string not_before, not_after;
};
std::string make_leaf_pem(const LeafSpec& spec);
// Lower-case hex of the certificate's own subject key identifier (what its
// authority key identifier names, being self-signed).
std::string subject_key_id_hex(const std::string& cert_pem);

class TestPki {
  public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& ca_file() const { return ca_.cert_file; }  // trust anchor for clients
    const IssuedCert& server() const { return server_; }
    const IssuedCert& client() const { return client_; }
    const IssuedCert& stranger() const { return stranger_; }  // signed by another CA
    const std::string& stranger_ca_file() const { return other_ca_.cert_file; }

    // Another certificate from the test CA; `name` is its CN and file stem.
    IssuedCert issue(const std::string& name, const std::vector<std::string>& dns_names,
                     bool for_server);

  private:
    std::string dir_;
    IssuedCert ca_, other_ca_, server_, client_, stranger_;
};

}  // namespace testsupport
