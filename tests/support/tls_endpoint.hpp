#pragma once
// A TLS endpoint for probing tests: `openssl s_server` on 127.0.0.1 and a
// free port, serving one certificate with its chain; stopped by its pid.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/scan_pki.hpp"

namespace testsupport {

class TlsEndpoint {
  public:
    // `ciphers` (such as "DEFAULT:@SECLEVEL=0" for weak fixtures) goes to
    // -cipher when not empty.
    explicit TlsEndpoint(const ScanCert& cert, const std::string& ciphers = {});
    ~TlsEndpoint();
    TlsEndpoint(const TlsEndpoint&) = delete;
    TlsEndpoint& operator=(const TlsEndpoint&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string log_;
};

// A loopback port that accepts connections and never answers (the kernel
// completes them; nobody reads): a TLS endpoint gone silent.
class SilentEndpoint {
  public:
    SilentEndpoint();
    ~SilentEndpoint();
    SilentEndpoint(const SilentEndpoint&) = delete;
    SilentEndpoint& operator=(const SilentEndpoint&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port nothing listens on.
std::uint16_t closed_port();

}  // namespace testsupport
