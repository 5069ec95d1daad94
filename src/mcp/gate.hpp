#pragma once
// The mutation gate: from the installation's MCP posture alone, whether a
// write verb asked for over MCP may run at all. It sees only the verb's
// name, compared byte for byte; the tables are closed, so a verb they do
// not list is refused at every posture.
#include <string>
#include <string_view>

#include "crypto/installation.hpp"

namespace mcp::gate {

using crypto::installation::McpMutations;

bool manage_verb_allowed(McpMutations posture, std::string_view verb);
bool vesko_verb_allowed(McpMutations posture, std::string_view verb);
// The refusal for that posture: the verb in single quotes, then the
// posture's tail.
std::string refusal(McpMutations posture, std::string_view verb);

}  // namespace mcp::gate
