#pragma once
// Resolves the caller of a request, in a fixed order: the client certificate
// of the TLS connection ("direct"), a certificate forwarded by a trusted proxy
// in X-Client-Cert ("proxy"), then the session cookie ("cookie").
//
// A bad or unknown credential never refuses the request: it is logged at WARN
// and the next source is tried, at worst ending as Anonymous. Refusing is the
// guards' business. Each call does its own lookups; nothing is cached.
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "runtime/app_state.hpp"
#include "auth/context.hpp"
#include "http/message.hpp"

namespace auth {

struct CertFields {
    std::string fingerprint;  // SHA-256 of the DER, 64 lower-case hex
    std::string common_name;  // first subject CN; empty when there is none
    std::string serial;       // BN_bn2hex form; empty when unreadable
};

// None when the digest fails or the common name is not UTF-8 without NUL.
std::optional<CertFields> extract_cert_fields(X509* cert);
// notBefore <= now <= notAfter, to the second.
bool is_cert_time_valid(X509* cert);
// The active agent whose stored fingerprint equals the certificate's, exactly.
std::optional<AuthContext> try_resolve_agent(X509* cert, const std::string& source, db::Pool& pool);

AuthContext extract_auth_context(const AppState& state, const http::Request& req);

// The token of the first "session=" piece of the first cookie header, trimmed;
// none when that piece is empty, there is none, or the header is not visible
// ASCII. Later pieces are never looked up: each would cost a query.
std::optional<std::string> session_token(const http::Request& req);

// Visible ASCII: tab or bytes 32 to 126.
bool is_visible_ascii(const std::string& value);

}  // namespace auth
