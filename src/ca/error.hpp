#pragma once
// The error of the CA operations. Its display is a fixed prefix for the kind
// of failure followed by the detail text.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ca {

enum class CaErrorKind {
    OpenSsl,
    NotInitialized,
    InvalidCsr,
    CertNotFound,
    InvalidProfile,
    Internal
};

class CaError : public core::Error {
  public:
    CaError(CaErrorKind kind, std::string detail);

    CaErrorKind ca_kind() const noexcept { return kind_; }
    // The text after the prefix.
    const std::string& detail() const noexcept { return detail_; }

    static CaError openssl(std::string stack) { return {CaErrorKind::OpenSsl, std::move(stack)}; }
    // The calling thread's OpenSSL error queue, drained.
    static CaError openssl_from_queue();
    static CaError internal(std::string text) { return {CaErrorKind::Internal, std::move(text)}; }
    static CaError invalid_csr(std::string text) {
        return {CaErrorKind::InvalidCsr, std::move(text)};
    }
    static CaError invalid_profile(std::string text) {
        return {CaErrorKind::InvalidProfile, std::move(text)};
    }

  private:
    CaErrorKind kind_;
    std::string detail_;
};

// Runs fn; a core::Error thrown by the crypto helpers (an OpenSSL failure)
// becomes CaError::OpenSsl carrying its text. CaErrors pass unchanged.
template <class F>
decltype(auto) openssl_step(F&& fn) {
    try {
        return fn();
    } catch (const CaError&) {
        throw;
    } catch (const core::Error& e) {
        throw CaError::openssl(e.what());
    }
}

}  // namespace ca
