/*
 * Reads the authentication settings and rate limits from the environment at start-up.
 * AuthSettings::from_env gathers the proxy and session settings and, when forwarded certificates
 * are trusted, loads the CA bundle that later verifies them. limiters_from_env builds each limiter
 * and then logs what it enforces. A CA bundle that cannot be loaded or a session lifetime out of
 * range throws, while a malformed limit is logged and replaced.
 */
#include "auth/settings.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <limits>

#include "auth/log_target.hpp"
#include "runtime/config.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"

namespace auth {

std::shared_ptr<ClientCaBundle> ClientCaBundle::load(const std::string& pem_path) {
    // The object exists before its store does, so the throw below still releases a half-loaded
    // store through the destructor.
    std::shared_ptr<ClientCaBundle> b(new ClientCaBundle());
    b->store_ = X509_STORE_new();
    if (!b->store_ || X509_STORE_load_file(b->store_, pem_path.c_str()) != 1)
        throw core::Error("cannot load the client CA bundle " + pem_path +
                          "; check KORVANE_TLS_CA_CERT");
    return b;
}

ClientCaBundle::~ClientCaBundle() {
    if (store_) X509_STORE_free(store_);
}

bool ClientCaBundle::verifies(X509* cert) const {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!ctx) return false;
    bool ok = false;
    // No extra chain certificates are passed (the null argument), so an intermediate that the
    // client certificate needs must itself be in the bundle.
    if (X509_STORE_CTX_init(ctx, store_, cert, nullptr) == 1) {
        // Without the purpose, a certificate limited to server use would verify as well.
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
        ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    return ok;
}

std::int64_t parse_session_ttl_hours(const char* value) {
    if (!value) return 8;
    const auto hours = config::parse_i64_strict(value);
    // Text the strict parser refuses gets the default of 8; a number that parses but is out of
    // range throws instead.
    if (!hours) return 8;
    if (*hours <= 0)
        throw core::Error("SESSION_TTL_HOURS is " + std::string(value) +
                          ", but sessions need a lifetime of at least one hour; set "
                          "SESSION_TTL_HOURS to a positive number of hours or unset it for 8");
    // The bound is 24 * 366 * 100 = 878400 hours: 878400 is accepted and 878401 throws.
    if (*hours > AuthSettings::kMaxSessionTtlHours)
        throw core::Error("SESSION_TTL_HOURS is " + std::string(value) +
                          ", which puts session expiry beyond any usable date; set "
                          "SESSION_TTL_HOURS to at most " +
                          std::to_string(AuthSettings::kMaxSessionTtlHours) + " hours");
    return *hours;
}

AuthSettings AuthSettings::from_env(http::TlsClientAuthMode tls_client_auth, bool ui_tls,
                                    const std::string& client_ca_path) {
    AuthSettings s;
    s.tls_client_auth = tls_client_auth;
    s.ui_tls = ui_tls;
    const char* proxy_cert = std::getenv("TRUST_PROXY_CERT_HEADER");
    // Just the exact text "true" turns this on; "1" or "TRUE" leaves it off.
    s.trust_proxy_cert_header = proxy_cert && std::string_view(proxy_cert) == "true";
    if (s.trust_proxy_cert_header) {
        // Without a path client_ca stays null although the flag stays on, and start-up goes on
        // after the warning.
        if (client_ca_path.empty()) {
            logging::warn(
                kLogTarget,
                "TRUST_PROXY_CERT_HEADER is on but KORVANE_TLS_CA_CERT is not set: forwarded "
                "client certificates cannot be verified and will be ignored");
        } else {
            s.client_ca = ClientCaBundle::load(client_ca_path);
        }
    }
    s.trust_proxy_headers = config::env_flag("KORVANE_TRUST_PROXY_HEADERS");
    logging::info(kLogTarget, std::string("Trust proxy headers (X-Forwarded-For): ") +
                                  (s.trust_proxy_headers ? "true" : "false"));
    s.session_ttl_hours = parse_session_ttl_hours(std::getenv("SESSION_TTL_HOURS"));
    return s;
}

namespace {

// Announces the limits a limiter enforces; a set value that could not be read
// is named at WARN first, since its default (or part of it) is in force.
template <class Limiter>
void announce_limits(std::string_view var, std::string_view label,
                     const std::optional<std::string>& value, std::uint64_t max_bound,
                     const Limiter& limiter) {
    // Taken from the limiter rather than the text, so the log shows the limits in force even after
    // a fallback.
    const auto in_force =
        std::to_string(limiter.max()) + "/" + std::to_string(limiter.window().count());
    // An unset variable is no mistake and draws no warning.
    if (value && !limit_text_well_formed(*value, max_bound))
        logging::warn(kLogTarget,
                      "Malformed " + std::string(var) +
                          " value - expected <max>/<window seconds> such as 10/300; using " +
                          in_force + " instead. Fix or unset " + std::string(var),
                      {{"value", *value}});
    logging::info(kLogTarget, std::string(label) + " rate limiting: " + in_force);
}

}  // namespace

Limiters limiters_from_env() {
    Limiters l;
    const auto login = config::env("KORVANE_LOGIN_RATE_LIMIT");
    // The default goes in as text, while announce_limits gets the optional itself and can tell
    // unset from set.
    l.login = LoginRateLimiter::from_env_str(login.value_or("5/60"));
    // The bound follows the limiter's 32-bit maximum: 4294967296/60 is malformed here but well
    // formed for the two limiters below.
    announce_limits("KORVANE_LOGIN_RATE_LIMIT", "Login", login,
                    std::numeric_limits<std::uint32_t>::max(), *l.login);

    const auto enroll = config::env("KORVANE_ENROLLMENT_RATE_LIMIT");
    l.enrollment = RateLimiter::from_text(enroll, "10/300");
    announce_limits("KORVANE_ENROLLMENT_RATE_LIMIT", "Enrollment", enroll,
                    std::numeric_limits<std::uint64_t>::max(), *l.enrollment);

    const auto issue = config::env("KORVANE_ISSUANCE_RATE_LIMIT");
    l.issuance = RateLimiter::from_text(issue, "50/3600");
    announce_limits("KORVANE_ISSUANCE_RATE_LIMIT", "Issuance", issue,
                    std::numeric_limits<std::uint64_t>::max(), *l.issuance);
    return l;
}

}  // namespace auth
