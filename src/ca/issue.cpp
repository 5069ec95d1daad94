// BuiltinCA: signing leaf and client certificates.
#include <openssl/pem.h>

#include "ca/builtin.hpp"
#include "ca/log.hpp"
#include "core/time.hpp"
#include "crypto/keys.hpp"
#include "crypto/x509_name.hpp"

namespace ca {

namespace {

// The limit is inclusive: 65536 bytes pass, 65537 are refused. It is tested before parsing, so
// oversized text never reaches the PEM reader.
constexpr std::size_t kMaxCsrBytes = 65536;

enum class CsrCheck { Order, ClientCsr };

// Parses the CSR and checks its self-signature; the error texts differ
// slightly between the order road and the client-CSR road.
crypto::X509Req parse_checked_csr(std::string_view pem, CsrCheck road) {
    if (pem.size() > kMaxCsrBytes) throw CaError::invalid_csr("CSR exceeds maximum size (64KB)");
    // Clears what earlier calls left on this thread, so the error texts below describe this CSR
    // alone.
    ERR_clear_error();
    auto bio = crypto::memory_bio(pem);
    crypto::X509Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, crypto::no_passphrase, nullptr));
    if (!req) throw CaError::invalid_csr("failed to parse CSR: " + crypto::openssl_error_text());
    // Borrowed from req and not to be freed; callers that fetch the key again must likewise keep
    // the request alive while they use it.
    EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
    if (!key) throw CaError::invalid_csr("CSR has no public key: " + crypto::openssl_error_text());
    // Returns 1 when the signature matches, 0 when it does not and a negative number when it could
    // not be checked. A match shows that the requester holds the private key for the public key in
    // the request.
    const int r = X509_REQ_verify(req.get(), key);
    if (r < 0) {
        throw CaError::invalid_csr(std::string(road == CsrCheck::Order ? "CSR signature invalid: "
                                                                       : "CSR signature check: ") +
                                   crypto::openssl_error_text());
    }
    if (r == 0) {
        ERR_clear_error();
        throw CaError::invalid_csr("CSR signature verification failed");
    }
    check_csr_key(key);
    return req;
}

// A case-sensitive substring search, so "digitalSignature,keyEncipherment" sets both bits whatever
// the separator. Other usage names set nothing.
KeyUsageBits usage_bits(const std::string& key_usage) {
    KeyUsageBits b;
    b.digital_signature = key_usage.find("digitalSignature") != std::string::npos;
    b.key_encipherment = key_usage.find("keyEncipherment") != std::string::npos;
    return b;
}

}  // namespace

// What sign_leaf needs for one certificate. The pointers are borrowed: the key and profile behind
// them must outlive the sign_leaf call. profile must be set unless client_template is true,
// because sign_leaf dereferences it without a test.
struct BuiltinCA::LeafSpec {
    std::string subject_cn;
    EVP_PKEY* public_key = nullptr;
    const EVP_PKEY* generated_key = nullptr;  // returned as key_pem when set
    std::uint32_t validity_days = 0;
    bool client_template = false;  // sign_client_csr's fixed template
    const policy::CertProfile* profile = nullptr;
};

IssuedCertificate BuiltinCA::sign_leaf(const LeafSpec& spec) const {
    ERR_clear_error();
    auto fail = [] { throw CaError::openssl_from_queue(); };
    auto serial = random_serial();
    // The digest goes with the intermediate's key, which makes the signature, not with the
    // algorithm of the leaf's key.
    const EVP_MD* md = digest_for_algo(algo_);
    auto name = make_name(spec.subject_cn, "Korvane Ostrel");
    crypto::X509Ptr cert(X509_new());
    if (!cert) fail();
    // Version numbers count from zero, so 2 means X.509 v3, which the extensions below require.
    // The issuer name is copied from the intermediate's subject, as chain building matches the
    // two.
    if (X509_set_version(cert.get(), 2) != 1 ||
        X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), X509_get_subject_name(intermediate_cert_.get())) != 1 ||
        X509_set_pubkey(cert.get(), spec.public_key) != 1) {
        fail();
    }
    // Both ends are taken from the current time: validity_days of 90 puts notAfter 90 days after
    // signing.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(spec.validity_days), 0,
                          nullptr)) {
        fail();
    }
    // The client template is fixed: the CSR contributes its common name and key, and extensions it
    // asks for are not copied. Otherwise usages and alternative names come from the profile, even
    // when the key came from a CSR.
    if (spec.client_template) {
        add_basic_constraints(cert.get(), false, std::nullopt, true);
        add_key_usage(cert.get(), {.digital_signature = true}, true);
        add_extended_key_usage(cert.get(), {"clientAuth"}, false);
    } else {
        const auto& p = *spec.profile;
        add_basic_constraints(cert.get(), false, std::nullopt, false);
        add_key_usage(cert.get(), usage_bits(p.key_usage), false);
        add_extended_key_usage(cert.get(), p.eku, false);
        add_subject_alt_names(cert.get(), p.san_dns, p.san_uri);
    }
    add_subject_key_id(cert.get());
    add_authority_key_id(cert.get(), intermediate_cert_.get());
    // Without a CA URL the leaf carries no such pointers. With one, the chain path ends in the pin
    // fingerprint of the intermediate signing now: "/api/ca/chain/" plus 64 hex digits.
    if (ca_url_)
        add_cdp_aia_extensions(cert.get(), *ca_url_, true,
                               std::string(kIssuerChainPath) + pin_fingerprint());
    // The signature covers every field and extension, so nothing may be changed on the certificate
    // after this. X509_sign returns the signature's length, hence the test for zero or less.
    if (X509_sign(cert.get(), intermediate_key_.get(), md) <= 0) fail();
    // Noted before the certificate leaves this method, so OCSP has a record of the serial by the
    // time anyone can ask about it.
    note_issued(cert.get());

    IssuedCertificate out;
    // Read back from the signed certificate rather than from spec, so the reported serial and
    // dates are those in the certificate.
    out.info = extract_cert_info(cert.get());
    out.cert_pem = openssl_step([&] { return crypto::x509_to_pem(cert.get()); });
    if (spec.generated_key) {
        out.key_pem = openssl_step([&] { return crypto::private_key_to_pem(spec.generated_key); });
    }
    // A chain that cannot be written leaves the answer without one; the
    // certificate itself is issued.
    try {
        out.chain_pem = chain_pem();
    } catch (const std::exception&) {
        out.chain_pem.clear();
    }
    return out;
}

// Checks the order, then its profile, then settles the key, and signs last. The steps after
// verification act on the order's own fields, so verification has to stay first.
IssuedCertificate BuiltinCA::issue_from_order(IssuanceOrder& order) const {
    try {
        verify_order(order, order_hmac_key_);
    } catch (const OrderError& e) {
        throw CaError::internal(std::string("order verification failed: ") + e.what());
    }
    if (auto bad = order.cert_profile.validate()) throw CaError::invalid_profile(*bad);
    // The policy is only logged here; whether a key is made depends on whether the order carries a
    // CSR.
    const char* reuse = order.cert_profile.key_reuse_policy == policy::KeyReusePolicy::ReuseExisting
                            ? "reuse_existing"
                            : "generate_new";
    log::log_event(log::Level::info, "Issuing certificate with key reuse policy",
                   {{"order_id", order.order_id}, {"key_reuse_policy", reuse}});
    LeafSpec spec;
    spec.subject_cn = order.cert_profile.subject_cn;
    spec.validity_days = order.cert_profile.validity_days;
    spec.profile = &order.cert_profile;
    // Declared outside the branches because spec.public_key points into one of them, which must
    // live until sign_leaf returns.
    crypto::X509Req req;
    crypto::PKey generated;
    if (order.csr_pem) {
        req = parse_checked_csr(*order.csr_pem, CsrCheck::Order);
        spec.public_key = X509_REQ_get0_pubkey(req.get());
    } else {
        // Without a CSR, a profile with "serverAuth" or "clientAuth" is refused unless the order
        // allows key generation. With eku {"clientAuth"} and the flag off this throws; with
        // {"codeSigning"} a key is made.
        bool endpoint = false;
        for (const auto& e : order.cert_profile.eku)
            endpoint |= e == "serverAuth" || e == "clientAuth";
        if (endpoint && !order.allow_endpoint_keygen) {
            throw CaError::invalid_csr(
                "CSR required for endpoint certificate issuance - Ostrel does not generate "
                "endpoint "
                "keys");
        }
        generated = generate_keypair(order.cert_profile.algorithm);
        spec.public_key = generated.get();
        spec.generated_key = generated.get();
    }
    auto issued = sign_leaf(spec);
    // Reached only when sign_leaf has returned, so a failed order is not marked fulfilled.
    order.status = IssuanceOrderStatus::Fulfilled;
    return issued;
}

// Takes no order and no CSR: the CA makes the key and returns it in key_pem. The profile is used
// as given, without a validate() call, so callers must pass one that is already valid.
IssuedCertificate BuiltinCA::issue_from_profile(const policy::CertProfile& profile) const {
    auto key = generate_keypair(profile.algorithm);
    LeafSpec spec;
    spec.subject_cn = profile.subject_cn;
    spec.validity_days = profile.validity_days;
    spec.profile = &profile;
    spec.public_key = key.get();
    spec.generated_key = key.get();
    return sign_leaf(spec);
}

IssuedCertificate BuiltinCA::sign_client_csr(std::string_view csr_pem,
                                             std::uint32_t validity_days) const {
    auto req = parse_checked_csr(csr_pem, CsrCheck::ClientCsr);
    std::string cn = "unknown";
    const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    // Starting from -1 finds the first common name. A CSR without one is signed as "unknown",
    // while one whose value cannot be read is rejected.
    const int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (idx >= 0) {
        try {
            cn = crypto::x509_name::entry_text(X509_NAME_get_entry(subject, idx));
        } catch (const crypto::x509_name::NameError& e) {
            throw CaError::invalid_csr(std::string("subject rejected: ") + e.what());
        }
    }
    LeafSpec spec;
    spec.subject_cn = cn;
    spec.validity_days = validity_days;
    spec.client_template = true;
    spec.public_key = X509_REQ_get0_pubkey(req.get());
    return sign_leaf(spec);
}

IssuerNames leaf_issuer_names(std::string_view pem) {
    std::vector<crypto::X509Ptr> certs =
        openssl_step([&] { return crypto::x509_chain_from_pem(pem); });
    if (certs.empty()) throw CaError::internal("no certificate found in PEM");
    // Only the first certificate counts, so a bundle must begin with the leaf: for leaf,
    // intermediate, root the answer is the intermediate's name. An issuer without a common name
    // leaves issuer empty but still fills issuer_dn.
    const X509_NAME* issuer = X509_get_issuer_name(certs.front().get());
    IssuerNames out;
    const int idx = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
    if (idx >= 0) {
        try {
            out.issuer = crypto::x509_name::entry_text(X509_NAME_get_entry(issuer, idx));
        } catch (const crypto::x509_name::NameError& e) {
            throw CaError::internal(std::string("issuer CN: ") + e.what());
        }
    }
    out.issuer_dn = crypto::x509_name::rfc2253(issuer);
    return out;
}

// Runs after signing, so a database failure here does not undo the certificate; the caller gets
// the error and still holds what was issued.
void record_issued_certificate(db::Pool& pool, const IssuedCertificate& issued) {
    core::with_context("record issued certificate", [&] {
        pool.transaction([&](pqxx::work& tx) {
            keystore::insert_ca_cert_with_command(
                tx, issued.info.serial, issued.info.subject, issued.cert_pem,
                core::format_iso(issued.info.not_before), core::format_iso(issued.info.not_after),
                std::nullopt);
        });
    });
}

}  // namespace ca
