#pragma once
// A throwaway PKI for TLS tests: a CA, a server certificate for localhost and
// 127.0.0.1, a client certificate, and a client certificate from a second,
// untrusted CA. Every file lives in a temporary folder removed at the end.
#include <string>
#include <vector>

namespace testsupport {

struct IssuedCert {
    std::string cert_file;  // PEM
    std::string key_file;   // PEM, unencrypted PKCS#8
    std::string cert_pem;
    std::string der;  // the certificate's DER bytes
};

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
