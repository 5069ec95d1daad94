#pragma once
// The tools an MCP client is shown: fixed names, titles, descriptions and
// input schemas, chosen by the installation's MCP posture alone (never by
// the caller's token scope, which is enforced when a tool runs).
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/installation.hpp"

namespace mcp {

struct Tool {
    std::string name;
    std::string title;
    std::string description;
    std::shared_ptr<const nlohmann::json> input_schema;

    // The standard tool object: name, title, description, inputSchema.
    nlohmann::json to_json() const;
};

// {"properties": ..., "required": [...], "type": "object"}; "required" is
// always present. The schemas carry no limits: the tools check their input.
std::shared_ptr<const nlohmann::json> schema(nlohmann::json properties,
                                             const std::vector<std::string>& required);

// The six read tools, then manage_action and vesko_action unless mutations
// is "none", then enroll_vesko when enrolment is enabled.
std::vector<Tool> tools_for(const crypto::installation::McpInstallation& posture);

}  // namespace mcp
