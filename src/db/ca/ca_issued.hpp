#pragma once
// Whether a certificate was issued by the built-in CA. `ca_certs` also holds
// ACME leaves (their success step records them for the command), so a row
// there proves nothing by itself: what counts is the key that signed it.
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <openssl/x509.h>
#include <pqxx/pqxx>

namespace db::ca_issued {

// The CA's own certificates (root, intermediate, earlier intermediates),
// read once for callers that judge many certificates.
class CaKeys {
  public:
    static CaKeys read(pqxx::transaction_base& tx);
    // Its signature verifies under one of their keys.
    bool signed_under(const X509* cert) const;

  private:
    std::vector<std::shared_ptr<X509>> certs_;
};

// Signed under one of the CA's keys (root, intermediate, earlier
// intermediates): its signature verifies under one of their public keys.
bool issued_under_ca_key(pqxx::transaction_base& tx, const X509* cert);
// The same for the first certificate of a PEM text; false when unreadable.
bool issued_under_ca_key(pqxx::transaction_base& tx, std::string_view cert_pem);

}  // namespace db::ca_issued
