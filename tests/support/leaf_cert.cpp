/*
 * Builds throwaway self-signed certificates with OpenSSL and reads the subject key identifier back
 * out of their PEM text. make_leaf_pem fills in the fields, then the extensions, and signs last;
 * the order matters because later steps read what earlier ones stored. The private key is freed on
 * return, so callers receive the certificate alone. Failures caught by check surface as
 * std::runtime_error.
 */
#include "support/leaf_cert.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace testsupport {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("leaf cert: ") + what);
}

// The certificate is passed as both issuer and subject, which suits a self-signed one: key
// identifiers are worked out from cert itself. It must therefore already carry its public key.
void add_ext(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, appended at the end for -1, so the local extension still has to
    // be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

std::string make_leaf_pem(const LeafSpec& spec) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that permits extensions.
    X509_set_version(cert.get(), 2);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
        BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr), &BN_free);
    // The default bytes 01 02 become the number 0x0102, or 258. Leading zero bytes are lost, as
    // the serial is an integer.
    check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Valid from now for 30 days, counted in seconds: 86400 * 30 = 2592000.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key.get());
    if (!spec.dns_names.empty()) {
        std::string san;
        // Two names a.test and b.test give "DNS:a.test,DNS:b.test", the list form the extension
        // parser expects.
        for (const auto& n : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
        add_ext(cert.get(), NID_subject_alt_name, san);
    }
    // "hash" derives the identifier from the public key set above. It has to come before the
    // authority identifier, which copies it from the issuer, here the same certificate.
    add_ext(cert.get(), NID_subject_key_identifier, "hash");
    if (spec.authority_key_id) add_ext(cert.get(), NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers all the fields and extensions. X509_sign
    // returns the signature length, or 0 on failure.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // data points into memory the BIO owns, so the bytes are copied into the returned string
    // before the BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string subject_key_id_hex(const std::string& cert_pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    check(cert != nullptr, "read");
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    check(ski != nullptr, "no subject key id");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < ASN1_STRING_length(ski); ++i) {
        const auto b = ASN1_STRING_get0_data(ski)[i];
        // High half first: the byte 0xa7 gives "a7".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace testsupport
