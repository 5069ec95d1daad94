#pragma once
// Who is calling /mcp: the bearer-token check in front of the MCP
// transport. The token is looked up by its keyed hash; every failure looks
// the same to the caller and nothing of it is logged.
#include <optional>
#include <string>

#include "auth/capabilities.hpp"
#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace mcp::auth {

// The caller of one MCP request, shared read-only with the tool dispatch.
struct McpIdentity {
    std::string token_id;  // lower-case hyphenated UUID
    std::string scope;     // "read" or "act"
    std::string label;
    bool first_use = false;  // the token had never been used before this request
    // The current role of the operator account that minted the token; none
    // when no account did (the command line).
    std::optional<std::string> minter_role;

    // "mcp:" and the token id: the actor of its audit rows.
    std::string actor() const { return "mcp:" + token_id; }
    // The role the token acts with at this call: its scope's ("admin" for
    // act, "auditor" for read), or its minter's where that grants less.
    std::string acting_role() const;
    bool may(::auth::Capability capability) const;
};

// The live token the request's first Authorization header names ("Bearer "
// and the raw token), stamping its use; none for a missing, malformed,
// unknown, revoked or expired token. Throws when the database fails.
std::optional<McpIdentity> authenticate(AppState& state, const http::Headers& headers);

}  // namespace mcp::auth
