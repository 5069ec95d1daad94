/*
 * Builds certificate signing requests in memory with OpenSSL. make_csr() fills in subject, key and
 * names, signs last and returns PEM; make_csr_der() calls it and re-encodes the result, so both
 * forms come from one builder.
 */
#include "support/csr.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "crypto/openssl.hpp"

namespace testsupport {

std::string make_csr(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& dns,
                     const std::vector<std::string>& ips) {
    crypto::X509Req req(X509_REQ_new());
    X509_REQ_set_version(req.get(), 0);
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    if (!cn.empty()) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0);
    }
    X509_REQ_set_pubkey(req.get(), key);
    if (!dns.empty() || !ips.empty()) {
        // Builds OpenSSL's subjectAltName syntax: names a and b with IP c give DNS:a,DNS:b,IP:c.
        std::string text;
        for (const auto& d : dns) text += (text.empty() ? "" : ",") + std::string("DNS:") + d;
        for (const auto& i : ips) text += (text.empty() ? "" : ",") + std::string("IP:") + i;
        STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
        X509_EXTENSION* ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, text.c_str());
        sk_X509_EXTENSION_push(exts, ext);
        // The request takes an encoded copy, so the stack and its extension are still freed below.
        // This must come before signing, because the signature covers the attributes.
        X509_REQ_add_extensions(req.get(), exts);
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    // Ed25519 signs without a separate digest.
    X509_REQ_sign(req.get(), key,
                  EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
    return crypto::x509_req_to_pem(req.get());
}

std::vector<std::uint8_t> make_csr_der(EVP_PKEY* key, const std::vector<std::string>& dns) {
    // The first DNS name doubles as the CN; with no names the subject stays empty.
    const auto pem = make_csr(key, dns.empty() ? std::string() : dns.front(), dns);
    auto bio = crypto::memory_bio(pem);
    crypto::X509Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer itself, hence the OPENSSL_free() after the copy.
    const int len = i2d_X509_REQ(req.get(), &der);
    std::vector<std::uint8_t> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

}  // namespace testsupport
