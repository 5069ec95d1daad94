#pragma once
// The MCP server at /mcp of the UI listener: the Model Context Protocol's
// streamable HTTP transport in its stateless form (each POST carries one
// JSON-RPC message and is answered on its own, a request's answer as one
// server-sent event), behind the bearer-token check, over a fresh handler
// per request.
//
// Threading: everything here runs on the work pool, one request at a time
// per handler; handlers share only AppState and the database.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "crypto/installation.hpp"
#include "http/router.hpp"
#include "mcp/auth.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/message.hpp"

namespace mcp {

using auth::McpIdentity;
using crypto::installation::McpInstallation;

// The router nested at /mcp; none when the posture does not enable it, and
// then /mcp is not part of the UI router at all.
std::optional<http::Router> routes(const AppStatePtr& state, const McpInstallation& posture);

// What the token check passes a request on to, with its caller.
using McpNext = std::function<http::Response(http::Request&, std::shared_ptr<const McpIdentity>)>;
// The token check: 401 ("mcp token required"), 503 ("mcp token check
// failed", logged at ERROR) when the database fails, or the request passed on
// with the caller's McpIdentity, whose answer it returns unchanged. A
// token's first use raises the "MCP client connected" activity event.
http::Response require_mcp_token(AppState& state, http::Request& request, const McpNext& next);

// A JSON-RPC error answered instead of a result.
class RpcError : public std::runtime_error {
  public:
    RpcError(int code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// What a call sees of the HTTP request that delivered it.
struct RequestContext {
    std::shared_ptr<const McpIdentity> identity;  // set by the token check
};

// The caller the token check established; none when the call came without one.
std::shared_ptr<const McpIdentity> identity_from(const RequestContext& context);
// The call's argument object (a copy); an empty object when it has none.
nlohmann::json args_value(const nlohmann::json& params);
// A tool result: the value as compact JSON text and as structured content.
nlohmann::json tool_result(const nlohmann::json& value, bool is_error);
// {"error": the outermost message} as a failed tool result.
nlohmann::json tool_error(const std::exception& error);
nlohmann::json tool_error(std::string message);

struct ServerInfo {
    std::string name;
    std::string version;
    nlohmann::json capabilities;
    std::string instructions;
};

// The protocol versions this server speaks, newest first.
const std::vector<std::string>& supported_protocol_versions();

// One per served request: the shared state and a copy of the posture.
class KorvaneMcp {
  public:
    KorvaneMcp(AppStatePtr state, McpInstallation posture)
        : state_(std::move(state)), posture_(posture) {}

    static ServerInfo get_info();
    std::vector<Tool> list_tools() const { return tools_for(posture_); }
    // A tool result, or a thrown RpcError (unknown tool, unreadable arguments).
    nlohmann::json call_tool(const nlohmann::json& params, const RequestContext& context);
    // The result of one JSON-RPC request, or a thrown RpcError.
    nlohmann::json handle(std::string_view method, const nlohmann::json& params,
                          const RequestContext& context);

  private:
    nlohmann::json manage_action(const nlohmann::json& args, const RequestContext& context);
    nlohmann::json vesko_action(const nlohmann::json& args, const RequestContext& context);
    nlohmann::json enroll_vesko(const nlohmann::json& args, const RequestContext& context);

    AppStatePtr state_;
    McpInstallation posture_;
};

}  // namespace mcp
