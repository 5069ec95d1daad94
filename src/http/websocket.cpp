/*
 * Checks a request's WebSocket handshake headers and builds the answers for refusing or accepting
 * it. A handler calls websocket_refusal first and returns its response if there is one; otherwise
 * it passes its coroutine to upgrade_response. Nothing here performs the switch or calls that
 * coroutine.
 */
#include "http/websocket.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"

namespace http {
namespace {

// True when the comma-separated header value holds `token` (any case).
bool has_token(const std::optional<std::string>& value, std::string_view token) {
    // An absent header counts as not holding the token.
    if (!value) return false;
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        // Without a comma the count is npos and the part is all that remains.
        std::string_view part = rest.substr(0, comma);
        // The cast is needed because isspace is undefined for negative char values.
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
            part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
            part.remove_suffix(1);
        // Only the part is lower-cased, so callers must pass a lower-case token. "keep-alive,
        // Upgrade" matches "upgrade" on its second part.
        if (core::ascii_lower(part) == token) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<Response> websocket_refusal(const Request& req) {
    if (req.method != "GET") return Response::text(405, "Request method must be `GET`");
    if (!has_token(req.header("connection"), "upgrade"))
        return Response::text(400, "Connection header did not include 'upgrade'");
    if (!has_token(req.header("upgrade"), "websocket"))
        return Response::text(400, "`Upgrade` header did not include 'websocket'");
    // A missing version is treated like a wrong one, and the match is exact.
    if (req.header("sec-websocket-version").value_or("") != "13")
        return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!req.header("sec-websocket-key"))
        return Response::text(400, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

Response upgrade_response(WebSocketRun run) {
    Response r;
    r.status = 101;
    r.upgrade = std::make_shared<WebSocketUpgrade>(WebSocketUpgrade{std::move(run)});
    return r;
}

Response upgrade_unavailable_response() {
    return Response::text(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present");
}

}  // namespace http
