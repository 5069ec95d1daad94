/*
 * Decides whether a certificate came from the built-in CA by trying its signature against the
 * public key of each stored CA certificate. The certificates are loaded from the database into a
 * CaKeys, which can then judge many certificates without another query. Expiry plays no part in
 * the answer.
 */
#include "db/ca/ca_issued.hpp"

#include <openssl/err.h>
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
            // One row may hold a whole chain. It is parsed before the first push, so a row that
            // fails to parse adds nothing.
            for (auto& cert : crypto::x509_chain_from_pem(row[0].c_str()))
                out.push_back(std::move(cert));
        } catch (const std::exception&) {
            // An unreadable stored certificate vouches for nothing.
        }
    }
    return out;
}

}  // namespace

CaKeys CaKeys::read(pqxx::transaction_base& tx) {
    CaKeys keys;
    // Ownership moves from the unique pointer to a shared one, which needs X509_free named as its
    // deleter.
    for (auto& ca : ca_certificates(tx)) keys.certs_.emplace_back(ca.release(), X509_free);
    return keys;
}

bool CaKeys::signed_under(const X509* cert) const {
    // Names and key identifiers are copied by any look-alike; only the
    // signature tells whose key made the certificate.
    for (const auto& ca : certs_) {
        // Borrowed from the certificate, so it must not be freed here.
        EVP_PKEY* key = X509_get0_pubkey(ca.get());
        if (key && X509_verify(const_cast<X509*>(cert), key) == 1) return true;
    }
    // Failed checks leave entries in the thread's OpenSSL error queue, where later code could take
    // them for its own.
    ERR_clear_error();
    return false;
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
