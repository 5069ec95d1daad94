/*
 * Builds the handlers that stand in front of operator routes and either call next or answer
 * themselves. The three admin guards resolve the caller anew on each request through
 * extract_auth_context and let only a user pass; they differ in the refusal alone. The
 * cross-origin guard looks just at the method, the cookie's presence and the origin, and resolves
 * nobody.
 */
#include "auth/middleware.hpp"

#include "auth/extract.hpp"
#include "auth/settings.hpp"
#include "http/envelope.hpp"
#include "http/origin.hpp"

namespace auth::middleware {

std::string login_redirect_location(const std::string& path) {
    if (path == "/") return "/login";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "/login?next=";
    // Unsigned, so that bytes from 128 up shift to an index of 0 to 15. "/" is encoded as well:
    // "/a b" gives "/login?next=%2Fa%20b".
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

http::Middleware refuse_cross_origin_writes(AppStatePtr state) {
    return [state](http::Request& req, const http::Handler& next) {
        const bool reads = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
        const bool behind_proxy = state->auth_settings && state->auth_settings->trust_proxy_headers;
        // The token is only tested for presence, not looked up, so a stale cookie counts as well.
        if (reads || !session_token(req) || !http::from_another_origin(req, behind_proxy))
            return next(req);
        return http::ApiError(403, http::kCrossOriginMessage).to_response();
    };
}

http::Middleware require_admin(AppStatePtr state) {
    return [state](http::Request& req, const http::Handler& next) {
        if (extract_auth_context(*state, req).as_user()) return next(req);
        return http::Response::text(401, "admin authentication required");
    };
}

http::Middleware require_admin_json(AppStatePtr state) {
    return [state](http::Request& req, const http::Handler& next) {
        if (extract_auth_context(*state, req).as_user()) return next(req);
        nlohmann::ordered_json body;
        body["error"] = "admin authentication required";
        body["state"] = nullptr;
        return http::Response::json(401, body);
    };
}

http::Middleware require_admin_html(AppStatePtr state) {
    return [state](http::Request& req, const http::Handler& next) {
        if (extract_auth_context(*state, req).as_user()) return next(req);
        // 303 makes the browser fetch the login page with GET, whatever the method was.
        http::Response r = http::Response::empty(303);
        r.headers.set("Location", login_redirect_location(req.path));
        return r;
    };
}

}  // namespace auth::middleware
