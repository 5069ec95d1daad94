#include "crypto/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "core/error.hpp"

namespace crypto {

std::string openssl_error_text(std::string_view fallback) {
    std::string out;
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long code = 0;
    while ((code = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0) {
        if (!out.empty()) out += "; ";
        const char* reason = ERR_reason_error_string(code);
        const char* lib = ERR_lib_error_string(code);
        if (reason != nullptr) {
            out += reason;
        } else {
            out += "error:" + std::to_string(code);
        }
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            out += " (";
            out += data;
            out += ")";
        }
        if (lib != nullptr || (func != nullptr && *func != '\0')) {
            out += " [";
            if (lib != nullptr) out += lib;
            if (func != nullptr && *func != '\0') {
                if (lib != nullptr) out += ", ";
                out += func;
            }
            out += "]";
        }
    }
    if (out.empty()) return std::string(fallback);
    return out;
}

void throw_openssl(std::string_view context) {
    throw core::Error(openssl_error_text()).with_context(std::string(context));
}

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

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    if (len <= 0 || data == nullptr) return {};
    return {data, static_cast<std::size_t>(len)};
}

namespace {

// The PEM readers must never fall back to prompting on the terminal for a
// passphrase; objects read here are never encrypted.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

template <class Ptr, class Read>
Ptr read_pem(std::string_view pem, Read read, const char* what) {
    ERR_clear_error();
    auto bio = memory_bio(pem);
    Ptr out(read(bio.get(), nullptr, no_passphrase, nullptr));
    if (!out) throw_openssl(std::string("failed to parse ") + what + " PEM");
    return out;
}

template <class Ptr, class Read>
Ptr read_der(ByteView der, Read read, const char* what) {
    ERR_clear_error();
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
        throw core::Error(std::string(what) + " DER too large");
    }
    const unsigned char* p = der.data();
    Ptr out(read(nullptr, &p, static_cast<long>(der.size())));
    if (!out) throw_openssl(std::string("failed to parse ") + what + " DER");
    if (p != der.data() + der.size()) {
        throw core::Error(std::string(what) + " DER has trailing bytes");
    }
    return out;
}

template <class T, class Write>
std::string write_pem(const T* obj, Write write, const char* what) {
    auto bio = memory_bio();
    if (write(bio.get(), const_cast<T*>(obj)) != 1) {
        throw_openssl(std::string("failed to write ") + what + " PEM");
    }
    return bio_text(bio.get());
}

template <class T, class Write>
Bytes write_der(const T* obj, Write write, const char* what) {
    unsigned char* buf = nullptr;
    const int len = write(const_cast<T*>(obj), &buf);
    if (len <= 0 || buf == nullptr) throw_openssl(std::string("failed to write ") + what + " DER");
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

}  // namespace

X509Ptr x509_from_pem(std::string_view pem) {
    return read_pem<X509Ptr>(pem, PEM_read_bio_X509, "certificate");
}
X509Ptr x509_from_der(ByteView der) {
    return read_der<X509Ptr>(der, d2i_X509, "certificate");
}
std::string x509_to_pem(const X509* cert) {
    return write_pem(cert, PEM_write_bio_X509, "certificate");
}
Bytes x509_to_der(const X509* cert) {
    return write_der(cert, i2d_X509, "certificate");
}

std::vector<X509Ptr> x509_chain_from_pem(std::string_view pem) {
    std::vector<X509Ptr> out;
    auto bio = memory_bio(pem);
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
        if (!cert) break;
        out.push_back(std::move(cert));
    }
    // The reader ends on "no start line" at the end of the text; that is not
    // an error for the caller.
    ERR_clear_error();
    return out;
}

X509Req x509_req_from_pem(std::string_view pem) {
    return read_pem<X509Req>(pem, PEM_read_bio_X509_REQ, "certificate request");
}
X509Req x509_req_from_der(ByteView der) {
    return read_der<X509Req>(der, d2i_X509_REQ, "certificate request");
}
std::string x509_req_to_pem(const X509_REQ* req) {
    return write_pem(req, PEM_write_bio_X509_REQ, "certificate request");
}
Bytes x509_req_to_der(const X509_REQ* req) {
    return write_der(req, i2d_X509_REQ, "certificate request");
}

X509Crl x509_crl_from_pem(std::string_view pem) {
    return read_pem<X509Crl>(pem, PEM_read_bio_X509_CRL, "CRL");
}
X509Crl x509_crl_from_der(ByteView der) {
    return read_der<X509Crl>(der, d2i_X509_CRL, "CRL");
}
std::string x509_crl_to_pem(const X509_CRL* crl) {
    return write_pem(crl, PEM_write_bio_X509_CRL, "CRL");
}
Bytes x509_crl_to_der(const X509_CRL* crl) {
    return write_der(crl, i2d_X509_CRL, "CRL");
}

}  // namespace crypto
