#pragma once
// Start-up settings of authentication, read once and held in AppState.
#include <cstdint>
#include <memory>
#include <string>

#include "auth/rate_limit.hpp"
#include "http/tls.hpp"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;

namespace auth {

// The client CA bundle that direct TLS trusts; forwarded client certificates
// must verify against it too.
class ClientCaBundle {
  public:
    // Loads every certificate of a PEM bundle; throws core::Error naming the file.
    static std::shared_ptr<ClientCaBundle> load(const std::string& pem_path);
    ~ClientCaBundle();
    ClientCaBundle(const ClientCaBundle&) = delete;
    ClientCaBundle& operator=(const ClientCaBundle&) = delete;

    // True when `cert` chains to the bundle and is valid for TLS client use now.
    bool verifies(X509* cert) const;

  private:
    ClientCaBundle() = default;
    X509_STORE* store_ = nullptr;
};

struct AuthSettings {
    // The listeners' client-certificate mode (KORVANE_TLS_CLIENT_AUTH); the
    // connection's certificate is consulted only in Optional and Required.
    http::TlsClientAuthMode tls_client_auth = http::TlsClientAuthMode::None;
    bool direct_client_certs() const { return tls_client_auth != http::TlsClientAuthMode::None; }
    // TRUST_PROXY_CERT_HEADER == "true".
    bool trust_proxy_cert_header = false;
    // Verifies forwarded certificates; absent means none is accepted.
    std::shared_ptr<const ClientCaBundle> client_ca;
    // KORVANE_TRUST_PROXY_HEADERS == "true" or "1".
    bool trust_proxy_headers = false;
    // SESSION_TTL_HOURS, default 8; always from 1 to kMaxSessionTtlHours.
    std::int64_t session_ttl_hours = 8;
    // The UI listener serves TLS: the session cookie then carries Secure.
    bool ui_tls = false;

    static constexpr std::int64_t kMaxSessionTtlHours = 24 * 366 * 100;

    // Reads the environment; throws core::Error with an operator sentence for a
    // SESSION_TTL_HOURS of zero or less, or too large to be a date. Logs the
    // proxy-trust flag at INFO. `client_ca_path` is KORVANE_TLS_CA_CERT when set.
    static AuthSettings from_env(http::TlsClientAuthMode tls_client_auth, bool ui_tls,
                                 const std::string& client_ca_path = {});
};

// SESSION_TTL_HOURS as text (none when unset) into hours, or a refusal.
std::int64_t parse_session_ttl_hours(const char* value);

struct Limiters {
    std::shared_ptr<LoginRateLimiter> login;
    std::shared_ptr<RateLimiter> enrollment;
    std::shared_ptr<RateLimiter> issuance;
};
// Builds the three limiters in this order and logs the limits each enforces
// at INFO, after a WARN when a set value was malformed and fell back.
Limiters limiters_from_env();

}  // namespace auth
