// The stateless streamable HTTP transport and the token check in front of it.
#include <utility>

#include "activity/activity.hpp"
#include "core/json/write.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "http/deferred.hpp"
#include "mcp/message.hpp"
#include "mcp/mod.hpp"
#include "services/long_ops.hpp"

namespace mcp {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "korvane_ostrel::mcp";

http::Response rpc_failure(unsigned status, int code, std::string message,
                           const json& id = nullptr) {
    return http::Response::json(status,
                                json{{"error", {{"code", code}, {"message", std::move(message)}}},
                                     {"id", id},
                                     {"jsonrpc", "2.0"}});
}

// The media types of an Accept header, lower-cased, parameters dropped.
bool accepts(const std::string& accept, std::string_view type) {
    std::string_view rest = accept;
    for (;;) {
        const auto comma = rest.find(',');
        const auto part = rest.substr(0, comma);
        if (core::ascii_lower(core::trim(part.substr(0, part.find(';')))) == type) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

bool is_json_body(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    const auto media =
        core::ascii_lower(core::trim(content_type->substr(0, content_type->find(';'))));
    return media == "application/json";
}

// One server-sent event carrying the answer; no id, so nothing is resumable.
http::Response event_stream(const json& message) {
    auto res = http::Response::text(200, "event: message\ndata: " + ::json::dump(message) + "\n\n",
                                    "text/event-stream");
    res.headers.set("Cache-Control", "no-cache");
    return res;
}

http::Response serve(const AppStatePtr& state, const McpInstallation& posture, http::Request& req,
                     std::shared_ptr<const McpIdentity> identity) {
    if (req.method != "POST") {
        auto res = http::Response::empty(405);
        res.headers.set("Allow", "POST");
        return res;
    }
    const auto accept = req.header("Accept").value_or("");
    if (!accepts(accept, "application/json") || !accepts(accept, "text/event-stream"))
        return rpc_failure(406, -32000,
                           "Not Acceptable: Client must accept both application/json and "
                           "text/event-stream");
    if (!is_json_body(req.header("Content-Type")))
        return rpc_failure(415, -32000,
                           "Unsupported Media Type: Content-Type must be application/json");

    auto message = read_message(req.body);
    if (auto* refused = std::get_if<Refusal>(&message))
        return rpc_failure(refused->status, refused->code, std::move(refused->message),
                           refused->id);
    if (std::holds_alternative<NoAnswer>(message)) return http::Response::empty(202);
    auto& call = std::get<Call>(message);
    // A replayed endpoint action may wait on its pre-flight for seconds:
    // its answer is deferred so no work-pool thread waits with it.
    const bool deferred = call.method == "tools/call" && call.params.is_object() &&
                          call.params.value("name", json()) == "manage_action";

    auto run = [state, posture, context = RequestContext{std::move(identity)},
                id = std::move(call.id), method = std::move(call.method),
                params = std::move(call.params)] {
        KorvaneMcp handler(state, posture);
        json answer = {{"id", id}, {"jsonrpc", "2.0"}};
        try {
            answer["result"] = handler.handle(method, params, context);
        } catch (const RpcError& e) {
            answer["error"] = {{"code", e.code()}, {"message", e.what()}};
        }
        return event_stream(answer);
    };
    if (deferred) return http::defer(services::long_ops::pool(), req, std::move(run));
    return run();
}

}  // namespace

http::Response require_mcp_token(AppState& state, http::Request& request, const McpNext& next) {
    std::optional<McpIdentity> identity;
    try {
        identity = auth::authenticate(state, request.headers);
    } catch (const std::exception& e) {
        logging::error(kTarget, "mcp token check failed", {{"error", e.what()}});
        return http::Response::text(503, "mcp token check failed");
    }
    if (!identity) {
        auto res = http::Response::text(401, "mcp token required");
        res.headers.set("WWW-Authenticate", "Bearer");
        return res;
    }
    if (identity->first_use && state.activity)
        state.activity->emit_event(
            activity::Severity::Info, activity::EventCategory::System,
            "MCP client connected: " + identity->label + " (token " + identity->token_id + ")",
            std::nullopt, std::nullopt,
            nlohmann::ordered_json{{"scope", identity->scope}, {"token_id", identity->token_id}});
    return next(request, std::make_shared<const McpIdentity>(std::move(*identity)));
}

std::optional<http::Router> routes(const AppStatePtr& state, const McpInstallation& posture) {
    if (!posture.enabled) return std::nullopt;
    http::Router r;
    // No routes: every path and method below /mcp reaches the check, then the transport.
    r.fallback([state, posture](http::Request& req) {
        return require_mcp_token(
            *state, req, [&](http::Request& checked, std::shared_ptr<const McpIdentity> id) {
                return serve(state, posture, checked, std::move(id));
            });
    });
    return r;
}

}  // namespace mcp
