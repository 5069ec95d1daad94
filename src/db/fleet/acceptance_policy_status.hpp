#pragma once
// Which acceptance-policy envelope each Vesko last applied, per fleet scope.
#include <cstdint>
#include <string>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::acceptance_policy_status {

// Checks the values (texts "policy pull status fleet_scope is empty",
// "... envelope_version must be positive") and upserts the row, unless the stored
// one is newer: a higher envelope version, or the same one validated later.
// Context "record_policy_pull_status".
void record_policy_pull_status(Pool& pool, const std::string& tenant_id,
                               const std::string& fleet_scope, const core::AgentId& agent_id,
                               std::int64_t envelope_version,
                               const std::string& policy_generated_at,
                               const std::string& policy_validated_at,
                               const std::string& signing_key_id);

}  // namespace db::acceptance_policy_status
