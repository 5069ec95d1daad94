#pragma once
// Owning handles over OpenSSL 3 objects and the few conversions every user of
// them needs (PEM/DER in and out, memory BIOs, the error stack as text).
//
// Each handle is a std::unique_ptr with the object's own free function, so a
// handle is moved, never copied, and frees its object on every path.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for the primitives that take bytes.
inline ByteView view(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string to_string(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using PKey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, FreeWith<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, FreeWith<EVP_KDF_CTX_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, FreeWith<ECDSA_SIG_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using X509Req = std::unique_ptr<X509_REQ, FreeWith<X509_REQ_free>>;
using X509Crl = std::unique_ptr<X509_CRL, FreeWith<X509_CRL_free>>;
using X509Name = std::unique_ptr<X509_NAME, FreeWith<X509_NAME_free>>;
using X509Extension = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;
using X509Store = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;
using X509StoreCtx = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>>;
using X509Revoked = std::unique_ptr<X509_REVOKED, FreeWith<X509_REVOKED_free>>;
using Asn1Integer = std::unique_ptr<ASN1_INTEGER, FreeWith<ASN1_INTEGER_free>>;
using Asn1Time = std::unique_ptr<ASN1_TIME, FreeWith<ASN1_TIME_free>>;
using OcspRequest = std::unique_ptr<OCSP_REQUEST, FreeWith<OCSP_REQUEST_free>>;
using OcspResponse = std::unique_ptr<OCSP_RESPONSE, FreeWith<OCSP_RESPONSE_free>>;
using OcspBasicResp = std::unique_ptr<OCSP_BASICRESP, FreeWith<OCSP_BASICRESP_free>>;
using OcspCertId = std::unique_ptr<OCSP_CERTID, FreeWith<OCSP_CERTID_free>>;

// A stack of certificates that owns them (sk_X509_pop_free on release).
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// Drains the calling thread's OpenSSL error queue and joins its entries
// ("reason (library, function)") with "; ". Returns `fallback` when the
// queue was empty, since some failures (a GCM tag mismatch) push nothing.
std::string openssl_error_text(std::string_view fallback = "unknown OpenSSL error");

// Throws core::Error(context: <OpenSSL error text>).
[[noreturn]] void throw_openssl(std::string_view context);

// A read-only memory BIO over `data`; the data must outlive the BIO.
Bio memory_bio(std::string_view data);
// An empty writable memory BIO.
Bio memory_bio();
// Everything written to a memory BIO so far.
std::string bio_text(BIO* bio);

// A PEM password callback that gives no passphrase: the PEM readers must
// never fall back to prompting on the terminal.
int no_passphrase(char* buf, int size, int rwflag, void* u);

// The shapes shared by every PEM/DER conversion: `what` names the object in
// the error ("failed to parse certificate PEM: ...").
template <class Ptr, class Read>
Ptr pem_read(std::string_view pem, Read read, const char* what) {
    ERR_clear_error();
    auto bio = memory_bio(pem);
    Ptr out(read(bio.get(), nullptr, no_passphrase, nullptr));
    if (!out) throw_openssl(std::string("failed to parse ") + what + " PEM");
    return out;
}

template <class Ptr, class Read>
Ptr der_read(ByteView der, Read read, const char* what) {
    ERR_clear_error();
    const unsigned char* p = der.data();
    Ptr out(read(nullptr, &p, static_cast<long>(der.size())));
    if (!out) throw_openssl(std::string("failed to parse ") + what + " DER");
    if (p != der.data() + der.size())
        throw core::Error(std::string(what) + " DER has trailing bytes");
    return out;
}

template <class T, class Write>
std::string pem_write(const T* obj, Write write, const char* what) {
    auto bio = memory_bio();
    if (write(bio.get(), const_cast<T*>(obj)) != 1) {
        throw_openssl(std::string("failed to write ") + what + " PEM");
    }
    return bio_text(bio.get());
}

template <class T, class Write>
Bytes der_write(const T* obj, Write write, const char* what) {
    unsigned char* buf = nullptr;
    const int len = write(const_cast<T*>(obj), &buf);
    if (len <= 0 || buf == nullptr) throw_openssl(std::string("failed to write ") + what + " DER");
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

// Certificates, requests and CRLs from and to PEM and DER. The readers parse
// the first object of the text and throw core::Error when there is none.
X509Ptr x509_from_pem(std::string_view pem);
X509Ptr x509_from_der(ByteView der);
std::string x509_to_pem(const X509* cert);
Bytes x509_to_der(const X509* cert);
// Every certificate of a PEM bundle, in file order (empty for no certificate).
std::vector<X509Ptr> x509_chain_from_pem(std::string_view pem);

X509Req x509_req_from_pem(std::string_view pem);
X509Req x509_req_from_der(ByteView der);
std::string x509_req_to_pem(const X509_REQ* req);
Bytes x509_req_to_der(const X509_REQ* req);

// SHA-256 of the key's SubjectPublicKeyInfo DER, in lower-case hex: what a
// pin (nats-server's `pinned_certs`) names, so one key gives one digest
// whichever certificate or request carries it.
std::string public_key_sha256(EVP_PKEY* key);
std::string cert_public_key_sha256(std::string_view cert_pem);
std::string csr_public_key_sha256(std::string_view csr_pem);

X509Crl x509_crl_from_pem(std::string_view pem);
X509Crl x509_crl_from_der(ByteView der);
std::string x509_crl_to_pem(const X509_CRL* crl);
Bytes x509_crl_to_der(const X509_CRL* crl);

}  // namespace crypto
