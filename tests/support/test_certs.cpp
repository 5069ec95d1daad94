/*
 * Builds short-lived P-256 certificates in memory, with the text forms that tests compare against.
 * A certificate made without an issuer can be passed back in as the issuer of the next one, which
 * then takes its name, key and key identifier from it.
 */
#include "support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"

namespace testsupport {

namespace {

void add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) crypto::throw_openssl("test certificate extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

MadeCert make_cert(long serial, const std::string& cn, const MadeCert* issuer, bool with_aki,
                   const std::string& dns) {
    MadeCert out;
    out.key.reset(EVP_EC_gen("P-256"));
    crypto::X509Ptr x(X509_new());
    // Version numbers are zero-based in the encoding: 2 means X.509 v3, which extensions require.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), out.key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension builders read from this context: "hash" digests the subject's public key, so
    // the key must be set by now, and "keyid" copies the issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x.get(), x.get(), nullptr, nullptr, 0);
    add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash");
    if (issuer && with_aki) add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    if (!dns.empty()) add_ext(x.get(), &ctx, NID_subject_alt_name, ("DNS:" + dns).c_str());
    // The signature covers the names, dates and extensions, so it comes after all of them and
    // before the PEM and fingerprint are taken.
    X509_sign(x.get(), issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
    out.pem = crypto::x509_to_pem(x.get());
    auto d = crypto::sha256(crypto::x509_to_der(x.get()));
    out.fingerprint =
        "sha256:" + core::hex_encode(std::span<const std::uint8_t>(d.data(), d.size()));
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
    out.ski_hex = core::hex_encode(std::span<const std::uint8_t>(
        ASN1_STRING_get0_data(ski), static_cast<std::size_t>(ASN1_STRING_length(ski))));
    for (auto& c : out.ski_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    char buf[32];
    // No padding to whole bytes: serial 10 gives "A", 255 gives "FF".
    std::snprintf(buf, sizeof buf, "%lX", serial);
    out.serial_hex = buf;
    out.cert = std::move(x);
    return out;
}

}  // namespace testsupport
