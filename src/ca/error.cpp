/*
 * Builds the text of a CaError from its kind and detail, and makes one from the calling thread's
 * OpenSSL error queue.
 */
#include "ca/error.hpp"

#include "crypto/openssl.hpp"

namespace ca {

namespace {
std::string prefix(CaErrorKind kind) {
    switch (kind) {
        case CaErrorKind::OpenSsl:
            return "OpenSSL error: ";
        case CaErrorKind::NotInitialized:
            return "CA not initialized";
        case CaErrorKind::InvalidCsr:
            return "invalid CSR: ";
        case CaErrorKind::CertNotFound:
            return "certificate not found: serial ";
        case CaErrorKind::InvalidProfile:
            return "invalid certificate profile: ";
        case CaErrorKind::Internal:
            return "internal error: ";
    }
    return "internal error: ";
}
}  // namespace

CaError::CaError(CaErrorKind kind, std::string detail)
    : core::Error(kind == CaErrorKind::NotInitialized ? prefix(kind) : prefix(kind) + detail),
      kind_(kind),
      detail_(std::move(detail)) {}

CaError CaError::openssl_from_queue() {
    return openssl(crypto::openssl_error_text());
}

}  // namespace ca
