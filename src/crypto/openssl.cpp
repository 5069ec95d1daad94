/*
 * Turns OpenSSL's C results into owned handles, byte vectors, strings and core::Error exceptions.
 * The certificate, request and CRL conversions pass an OpenSSL reader or writer to the header's
 * templates, which check the result and throw with the object's name in the message. Error text
 * comes from the thread's OpenSSL queue, and reading it empties the queue, so it can be collected
 * once per failure. The key digests build on the same readers and hash the encoded public key.
 */
#include "crypto/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "crypto/primitives.hpp"

namespace crypto {

// Entries are taken oldest first. A full one reads "reason (data) [library, function]", and a code
// without a reason string becomes "error:" and its decimal value.
std::string openssl_error_text(std::string_view fallback) {
    std::string out;
    std::vector<std::string> seen;
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long code = 0;
    while ((code = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        const char* reason = ERR_reason_error_string(code);
        const char* lib = ERR_lib_error_string(code);
        std::string entry = reason != nullptr ? reason : "error:" + std::to_string(code);
        // The data pointer is text only when ERR_TXT_STRING is set; without the flag it must not
        // be read as a string.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            entry += " (";
            entry += data;
            entry += ")";
        }
        if (lib != nullptr || (func != nullptr && *func != '\0')) {
            entry += " [";
            if (lib != nullptr) entry += lib;
            if (func != nullptr && *func != '\0') {
                if (lib != nullptr) entry += ", ";
                entry += func;
            }
            entry += "]";
        }
        // Readers that try several decoders queue the same failure twice.
        if (std::find(seen.begin(), seen.end(), entry) != seen.end()) continue;
        if (!out.empty()) out += "; ";
        out += entry;
        seen.push_back(std::move(entry));
    }
    if (out.empty()) return std::string(fallback);
    return out;
}

void throw_openssl(std::string_view context) {
    throw core::Error(openssl_error_text()).with_context(std::string(context));
}

// OpenSSL takes the length as an int and treats a negative one as "measure up to the NUL", which a
// string_view need not have, so the size is checked before the cast.
Bio memory_bio(std::string_view data) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        throw core::Error("input too large for a memory BIO");
    }
    Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) throw_openssl("BIO_new_mem_buf");
    return bio;
}

Bio memory_bio() {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) throw_openssl("BIO_new");
    return bio;
}

// The pointer belongs to the BIO, so the text is copied out before the BIO can be freed.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len <= 0 || data == nullptr) return {};
    return {data, static_cast<std::size_t>(len)};
}

// Reports a passphrase of length zero and leaves the buffer alone. Passing a null callback to the
// readers instead would select OpenSSL's default, which prompts.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

X509Ptr x509_from_pem(std::string_view pem) {
    return pem_read<X509Ptr>(pem, PEM_read_bio_X509, "certificate");
}
// Unlike the PEM reader, which leaves later text unread, this rejects input that continues after
// the object.
X509Ptr x509_from_der(ByteView der) {
    return der_read<X509Ptr>(der, d2i_X509, "certificate");
}
std::string x509_to_pem(const X509* cert) {
    return pem_write(cert, PEM_write_bio_X509, "certificate");
}
Bytes x509_to_der(const X509* cert) {
    return der_write(cert, i2d_X509, "certificate");
}

std::vector<X509Ptr> x509_chain_from_pem(std::string_view pem) {
    std::vector<X509Ptr> out;
    auto bio = memory_bio(pem);
    for (;;) {
        // The BIO keeps its position, so each read starts where the last certificate ended.
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
        if (!cert) break;
        out.push_back(std::move(cert));
    }
    // The reader ends on "no start line" at the end of the text; that is not
    // an error for the caller.
    ERR_clear_error();
    return out;
}

std::string public_key_sha256(EVP_PKEY* key) {
    if (!key) throw core::Error("no public key");
    // A null pointer makes i2d_PUBKEY allocate the buffer, which must go back through
    // OPENSSL_free.
    unsigned char* raw = nullptr;
    const int len = i2d_PUBKEY(key, &raw);
    if (len <= 0 || !raw) throw core::Error(openssl_error_text("public key encoding failed"));
    const Bytes der(raw, raw + len);
    OPENSSL_free(raw);
    const auto digest = sha256(ByteView(der.data(), der.size()));
    return core::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string cert_public_key_sha256(std::string_view cert_pem) {
    auto cert = x509_from_pem(cert_pem);
    // The key is borrowed from the certificate, which must stay alive until the digest is done. A
    // null key ends in "no public key".
    return public_key_sha256(X509_get0_pubkey(cert.get()));
}

std::string csr_public_key_sha256(std::string_view csr_pem) {
    auto req = x509_req_from_pem(csr_pem);
    return public_key_sha256(X509_REQ_get0_pubkey(req.get()));
}

X509Req x509_req_from_pem(std::string_view pem) {
    return pem_read<X509Req>(pem, PEM_read_bio_X509_REQ, "certificate request");
}
X509Req x509_req_from_der(ByteView der) {
    return der_read<X509Req>(der, d2i_X509_REQ, "certificate request");
}
std::string x509_req_to_pem(const X509_REQ* req) {
    return pem_write(req, PEM_write_bio_X509_REQ, "certificate request");
}
Bytes x509_req_to_der(const X509_REQ* req) {
    return der_write(req, i2d_X509_REQ, "certificate request");
}

X509Crl x509_crl_from_pem(std::string_view pem) {
    return pem_read<X509Crl>(pem, PEM_read_bio_X509_CRL, "CRL");
}
X509Crl x509_crl_from_der(ByteView der) {
    return der_read<X509Crl>(der, d2i_X509_CRL, "CRL");
}
std::string x509_crl_to_pem(const X509_CRL* crl) {
    return pem_write(crl, PEM_write_bio_X509_CRL, "CRL");
}
Bytes x509_crl_to_der(const X509_CRL* crl) {
    return der_write(crl, i2d_X509_CRL, "CRL");
}

}  // namespace crypto
