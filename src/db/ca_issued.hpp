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
    // A hex key identifier (any case, colons allowed) of one of them.
    bool is_key_identifier(std::string_view key_id_hex) const;
    // Signed under one of their keys: by authority key identifier, or,
    // without one, by issuer name.
    bool signed_under(const X509* cert) const;

  private:
    std::vector<std::string> key_ids_;  // upper-case hex
    std::vector<X509_NAME*> subjects_;  // owned by certs_
    std::vector<std::shared_ptr<X509>> certs_;
};

// Signed under one of the CA's keys (root, intermediate, earlier
// intermediates): its authority key identifier is the subject key identifier
// of one of their certificates; without an AKI, its issuer name is one of
// their subjects.
bool issued_under_ca_key(pqxx::transaction_base& tx, const X509* cert);
// The same for the first certificate of a PEM text; false when unreadable.
bool issued_under_ca_key(pqxx::transaction_base& tx, std::string_view cert_pem);
// Whether a hex key identifier (any case, colons allowed) is one of the CA
// certificates' subject key identifiers.
bool is_ca_key_identifier(pqxx::transaction_base& tx, std::string_view key_id_hex);

// Hex text without colons or blanks, upper-cased.
std::string hex_upper_compact(std::string_view text);

}  // namespace db::ca_issued
