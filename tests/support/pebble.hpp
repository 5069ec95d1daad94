#pragma once
// Debian's pebble (a test ACME CA) on loopback ports of its own, serving TLS
// with a certificate from a throwaway test CA. Clients trust it through
// `ca_file()` (the tests export it as SSL_CERT_FILE). Stopped by pid.
#include <map>
#include <memory>
#include <string>

#include "support/ostrel_process.hpp"
#include "support/pki.hpp"

namespace testsupport {

struct PebbleOptions {
    bool eab_required = false;
    std::map<std::string, std::string> eab_keys;  // kid -> base64url HMAC
    std::string dns_server;                       // host:port for challenge lookups
};

// The HMAC pebble's example configuration gives "kid-1".
inline constexpr const char* kPebbleKid1Hmac =
    "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

bool pebble_available();

class Pebble {
  public:
    explicit Pebble(PebbleOptions options = {});
    ~Pebble();
    Pebble(const Pebble&) = delete;
    Pebble& operator=(const Pebble&) = delete;

    std::string directory_url() const;
    std::string management_url(const std::string& path) const;
    const std::string& ca_file() const { return pki_.ca_file(); }
    // GET on the management port (trusting pebble's TLS).
    std::string management_get(const std::string& path) const;

  private:
    bool start(const PebbleOptions& options);
    TestPki pki_;
    unsigned short port_ = 0, management_port_ = 0;
    std::unique_ptr<OstrelProcess> process_;
};

}  // namespace testsupport

#define KORVANE_REQUIRE_PEBBLE()                                      \
    do {                                                              \
        if (!::testsupport::pebble_available())                      \
            GTEST_SKIP() << "pebble is not installed";               \
    } while (0)
