/*
 * Decides whether a certificate or key identifier belongs to the built-in CA by comparing it with
 * the CA certificates stored in the database. CaKeys::read loads these and keeps their key
 * identifiers and subjects for the comparisons. The free functions read them anew on each call
 * that reaches the database.
 */
#include "db/ca_issued.hpp"

#include <openssl/x509v3.h>

#include <vector>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "crypto/openssl.hpp"

namespace db::ca_issued {

namespace {

std::vector<crypto::X509Ptr> ca_certificates(pqxx::transaction_base& tx) {
    auto r = core::with_context("read the CA certificates", [&] {
        return tx.exec(
            "SELECT cert_pem FROM ca_keystore WHERE id IN ('root', 'intermediate')"
            " UNION ALL SELECT cert_pem FROM ca_intermediate_versions");
    });
    std::vector<crypto::X509Ptr> out;
    for (const auto& row : r) {
        if (row[0].is_null()) continue;
        try {
            // One stored text may hold a chain, and each certificate in it counts. A parse failure
            // drops that row only.
            for (auto& cert : crypto::x509_chain_from_pem(row[0].c_str()))
                out.push_back(std::move(cert));
        } catch (const std::exception&) {
            // An unreadable stored certificate vouches for nothing.
        }
    }
    return out;
}

std::string octets_hex(const ASN1_OCTET_STRING* s) {
    return core::hex_encode(std::span<const std::uint8_t>(
        ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s))));
}

std::optional<std::string> ski_of(const X509* cert) {
    // The pointer returned belongs to the certificate and must not be freed.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(const_cast<X509*>(cert));
    if (!ski) return std::nullopt;
    return hex_upper_compact(octets_hex(ski));
}

}  // namespace

std::string hex_upper_compact(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
}

CaKeys CaKeys::read(pqxx::transaction_base& tx) {
    CaKeys keys;
    for (auto& ca : ca_certificates(tx)) {
        if (auto ski = ski_of(ca.get())) keys.key_ids_.push_back(std::move(*ski));
        // The name lies inside the certificate, so the certificate has to outlive it. release()
        // hands over the same object without moving it, and the shared_ptr keeps the pointer valid
        // in copies of CaKeys too.
        keys.subjects_.push_back(X509_get_subject_name(ca.get()));
        keys.certs_.emplace_back(ca.release(), X509_free);
    }
    return keys;
}

bool CaKeys::is_key_identifier(std::string_view key_id_hex) const {
    const auto wanted = hex_upper_compact(key_id_hex);
    // Text such as ":" compacts to nothing and must not match an empty stored identifier.
    if (wanted.empty()) return false;
    for (const auto& id : key_ids_)
        if (id == wanted) return true;
    return false;
}

bool CaKeys::signed_under(const X509* cert) const {
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(const_cast<X509*>(cert));
    // An authority key identifier settles the answer: if it doesn't match, the issuer name is not
    // tried.
    if (aki) return is_key_identifier(octets_hex(aki));
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    for (const auto* subject : subjects_)
        if (X509_NAME_cmp(issuer, subject) == 0) return true;
    return false;
}

bool is_ca_key_identifier(pqxx::transaction_base& tx, std::string_view key_id_hex) {
    if (hex_upper_compact(key_id_hex).empty()) return false;
    return CaKeys::read(tx).is_key_identifier(key_id_hex);
}

bool issued_under_ca_key(pqxx::transaction_base& tx, const X509* cert) {
    return CaKeys::read(tx).signed_under(cert);
}

bool issued_under_ca_key(pqxx::transaction_base& tx, std::string_view cert_pem) {
    crypto::X509Ptr cert;
    try {
        cert = crypto::x509_from_pem(cert_pem);
    } catch (const std::exception&) {
        return false;
    }
    return cert && issued_under_ca_key(tx, cert.get());
}

}  // namespace db::ca_issued
