/*
 * Signs operators in against a stored password hash and hands them a session cookie, then ends
 * that session again on logout. A login passes a fixed row of gates: body size, rate limit, JSON
 * reading, user lookup, hash verification, session creation. The first gate that fails gives the
 * answer, so the audit entry and the cookie come only once a session exists. The login handler
 * uses the settings, limiter, hasher and pool in AppState without checking them, so they must be
 * set before it runs. The client address and the internal-error answer are built by functions that
 * other handlers can call too.
 */
#include "api/auth.hpp"

#include <cstdio>
#include <cstdlib>

#include "auth/extract.hpp"
#include "auth/live_streams.hpp"
#include "auth/log_target.hpp"
#include "crypto/password_hasher.hpp"
#include "auth/rate_limit.hpp"
#include "auth/session.hpp"
#include "auth/settings.hpp"
#include "core/json/read.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/auth.hpp"
#include "db/auth/auth_audit.hpp"
#include "http/body.hpp"

namespace api::auth {
namespace {

namespace ip = boost::asio::ip;

// Bad text comes back as nullopt through the error_code overload instead of an exception, so the
// caller can fall through to its next source. An address followed by a port does not parse.
std::optional<ip::address> parse_ip(const std::string& text) {
    boost::system::error_code ec;
    auto a = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return a;
}

// An unset variable counts as off, and so does any other value, such as "yes".
bool auth_debug() {
    const char* v = std::getenv("KORVANE_AUTH_DEBUG");
    if (!v) return false;
    const std::string s = core::ascii_lower(v);
    return s == "1" || s == "true";
}

http::Response json_error(unsigned status, const char* message) {
    return http::Response::json(status, nlohmann::json{{"error", message}});
}

// Without auth settings the answer is false. Login and logout both ask here, so the cookie that is
// set and the one that clears it agree on Secure.
bool secure_cookie(const AppState& state) {
    return state.auth_settings && state.auth_settings->ui_tls;
}

}  // namespace

// Max-Age is in seconds: 12 hours become 43200. The token goes in unescaped, so it must not
// contain a ";".
std::string session_cookie(const std::string& token, std::int64_t ttl_hours, bool secure) {
    return "session=" + token +
           "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(ttl_hours * 3600) +
           (secure ? "; Secure" : "");
}

// Max-Age=0 makes the browser drop the cookie at once. Name and Path must stay the same as in
// session_cookie, or the browser would treat this as a different cookie and keep the old one.
std::string clearing_cookie(bool secure) {
    return std::string("session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0") +
           (secure ? "; Secure" : "");
}

// The detail reaches the client only in debug mode, so a caller that wants it kept must log it
// itself, as login does.
http::Response internal_error_response(const std::string& detail) {
    nlohmann::json body{{"error", "internal error"}};
    if (auth_debug()) body["detail"] = detail;
    return http::Response::json(500, body);
}

ip::address extract_client_ip(const http::Headers& headers, bool trust_proxy_headers,
                              const std::optional<std::string>& peer) {
    if (trust_proxy_headers) {
        // When the last entry does not parse, the search goes on to x-real-ip, never back to an
        // earlier entry of this header.
        if (const auto xff = headers.get("x-forwarded-for");
            xff && ::auth::is_visible_ascii(*xff)) {
            // The trusted proxy appends the address it saw; anything before it
            // was written by the client and proves nothing.
            const auto comma = xff->rfind(',');
            // "a, b" gives "b", with the blank after the comma trimmed; a header without a comma
            // is taken whole.
            const std::string last =
                core::trim(comma == std::string::npos ? *xff : xff->substr(comma + 1));
            if (auto a = parse_ip(last)) return *a;
        }
        if (const auto real = headers.get("x-real-ip"); real && ::auth::is_visible_ascii(*real)) {
            if (auto a = parse_ip(core::trim(*real))) return *a;
        }
    }
    if (peer) {
        if (auto a = parse_ip(*peer)) return *a;
    }
    // Callers for whom no source gave an address all end up here, and so share one entry in a
    // limiter keyed by address.
    return ip::make_address_v4("127.0.0.1");
}

const json::Record<LoginRequest>& json_description(json::tag<LoginRequest>) {
    // Built once, on the first call; the returned reference stays valid for later calls.
    static const auto d = json::Record<LoginRequest>("LoginRequest")
                              .field("username", &LoginRequest::username)
                              .field("password", &LoginRequest::password);
    return d;
}

http::Response login(AppState& state, http::Request& req) {
    // Size and limiter first: an anonymous body costs nothing to refuse.
    try {
        http::check_small_body(req);
    } catch (const http::ApiError& e) {
        return e.to_response();
    }
    const auto& settings = *state.auth_settings;
    // An empty remote_addr is passed on as no peer at all.
    const auto ip = extract_client_ip(
        req.headers, settings.trust_proxy_headers,
        req.remote_addr.empty() ? std::nullopt : std::optional<std::string>(req.remote_addr));
    if (const auto wait = state.login_limiter->check_rate_limit(ip)) {
        const auto secs = ::auth::retry_after_secs(*wait);
        logging::warn(::auth::kLogTarget, "login rate limited",
                      {{"ip", ip.to_string()}, {"retry_after_secs", secs}});
        auto r = json_error(429, "too many login attempts, try again later");
        r.headers.set("Retry-After", std::to_string(secs));
        return r;
    }

    LoginRequest submitted;
    try {
        submitted = http::read_json<LoginRequest>(req);
    } catch (const http::ApiError& e) {
        return e.to_response();
    }
    const std::string& username = submitted.username;
    const std::string& password = submitted.password;

    std::optional<db::auth::UserRow> user;
    try {
        // A failed lookup answers 500 and not 401, so a database outage does not look like a wrong
        // password.
        user = db::auth::get_user_by_username(*state.pool, username);
    } catch (const core::Error& e) {
        logging::error(::auth::kLogTarget, "login: user lookup failed", {{"error", e.what()}});
        std::fprintf(stderr, "login user lookup failed: %s\n", e.what());
        return internal_error_response("user lookup failed: " + e.chain().front());
    }

    // An unknown user costs one verification too, so timing does not tell.
    const auto& hasher = *state.password_hasher;
    // From here on an unknown user and a known one take the same path; only the hash to compare
    // with differs.
    const std::string stored = user ? user->password_hash : std::string(hasher.dummy_hash());
    bool matches = false;
    try {
        matches = hasher.verify_password(password, stored);
    } catch (const std::exception&) {
        // "!nologin" and forms this mode cannot read fail at once: spend the
        // same verification as everyone else, or such names could be listed.
        matches = false;
        try {
            (void)hasher.verify_password(password, hasher.dummy_hash());
        } catch (const std::exception&) {
        }
    }
    // The user is tested as well as the match: a password that happened to fit the dummy hash
    // would still have no account behind it. Past this line user is set.
    if (!user || !matches) return json_error(401, "invalid credentials");

    std::string token;
    try {
        // The session gets the same lifetime in hours as the cookie below, so both run out
        // together.
        token = ::auth::session::create(*state.pool, user->id, settings.session_ttl_hours);
    } catch (const core::Error& e) {
        logging::error(::auth::kLogTarget, "login: session creation failed", {{"error", e.what()}});
        std::fprintf(stderr, "login session creation failed: %s\n", e.what());
        return internal_error_response("session creation failed: " + e.chain().front());
    } catch (const std::exception& e) {
        logging::error(::auth::kLogTarget, "login: session creation failed", {{"error", e.what()}});
        std::fprintf(stderr, "login session creation failed: %s\n", e.what());
        return internal_error_response(std::string("session creation failed: ") + e.what());
    }

    // The session already exists, so a failed update of the last login time does not spoil the
    // login.
    try {
        db::auth::update_last_login(*state.pool, user->id);
    } catch (const std::exception&) {
    }
    // Reached only by successful logins; the refusals above return before it.
    db::auth::write_audit(*state.pool, "admin_login", username);

    nlohmann::ordered_json body;
    body["status"] = "ok";
    body["username"] = username;
    auto r = http::Response::json(200, body);
    r.headers.add("Set-Cookie",
                  session_cookie(token, settings.session_ttl_hours, secure_cookie(state)));
    return r;
}

// Answers 200 and clears the cookie whether or not there was a session, so a repeated logout gets
// the same answer.
http::Response logout(AppState& state, http::Request& req) {
    // Read before the session is destroyed: the audit entry further down still needs the actor.
    const auto ctx = ::auth::extract_auth_context(state, req);
    if (const auto token = ::auth::session_token(req)) {
        // A failed destroy is passed over, so that the open streams are still ended and the cookie
        // is still cleared.
        try {
            ::auth::session::destroy(*state.pool, *token);
        } catch (const std::exception&) {
        }
        // Streams are looked up by the token's hash, not by the token itself.
        if (state.live_streams)
            state.live_streams->end_session(::auth::session::hash_token(*token));
    }
    if (!ctx.is_anonymous()) db::auth::write_audit(*state.pool, "admin_logout", ctx.actor());
    auto r = http::Response::json(200, nlohmann::json{{"status", "ok"}});
    r.headers.add("Set-Cookie", clearing_cookie(secure_cookie(state)));
    return r;
}

}  // namespace api::auth
