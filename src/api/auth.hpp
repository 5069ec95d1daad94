#pragma once
// POST /auth/login and POST /auth/logout of the /api router.
//
// Login answers every authentication failure alike (401 "invalid
// credentials"), costs one full hash verification even for an unknown user,
// and is limited per client address before anything else happens.
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "runtime/app_state.hpp"
#include "http/router.hpp"

namespace api::auth {

// The login body; members other than these two are skipped.
struct LoginRequest {
    std::string username;  // taken as submitted: not trimmed, case-sensitive
    std::string password;  // never logged
};

http::Response login(AppState& state, http::Request& req);
http::Response logout(AppState& state, http::Request& req);

// 500 {"error":"internal error"}, with "detail" only when KORVANE_AUTH_DEBUG is
// "1" or "true" in any letter case (read on every call).
http::Response internal_error_response(const std::string& detail);

// The client address for rate limits. Forwarding headers count only when the
// proxy is trusted; then the last x-forwarded-for entry (the one the trusted
// proxy appended), else x-real-ip, else the socket peer, else 127.0.0.1.
boost::asio::ip::address extract_client_ip(const http::Headers& headers, bool trust_proxy_headers,
                                           const std::optional<std::string>& peer);

// The Set-Cookie values of a new session and of logout.
std::string session_cookie(const std::string& token, std::int64_t ttl_hours, bool secure);
std::string clearing_cookie(bool secure);

}  // namespace api::auth
