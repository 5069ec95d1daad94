#pragma once
// Identity rows of agents (`identities`).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/id.hpp"
#include "db/base/pool.hpp"
#include "db/fleet/resources.hpp"

namespace db::identities {

// An identity's URI: the one rule resources use.
inline std::string synthesize_identity_uri(const std::string& trust_domain, const std::string& kind,
                                           const std::string& name) {
    return resources::synthesize_resource_uri(trust_domain, kind, name);
}

// The first identity row of the agent as a JSON object with the nine keys
// id, identity_type, name, description, agent_id, status, disabled_at,
// created_at, updated_at (NULL columns as null); no status filter.
std::optional<nlohmann::json> get_identity_by_agent_id(Pool& pool, const core::AgentId& agent_id);

// Makes sure the agent has an identity row (type "agent", named after the
// host name): look-up and insert run in one transaction under an advisory
// lock on the agent id, so two enrollments of one agent make one row.
// Returns the identity id.
std::string ensure_agent_identity(Pool& pool, const core::AgentId& agent_id,
                                  const std::string& name);

}  // namespace db::identities
