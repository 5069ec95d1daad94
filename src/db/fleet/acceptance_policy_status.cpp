/*
 * Keeps one row per tenant, fleet scope and agent, saying which policy envelope the agent last
 * reported. The arguments are checked first, then a single upsert both inserts and decides whether
 * the report is newer, so concurrent reports need no separate read.
 */
#include "db/fleet/acceptance_policy_status.hpp"

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace db::acceptance_policy_status {

void record_policy_pull_status(Pool& pool, const std::string& tenant_id,
                               const std::string& fleet_scope, const core::AgentId& agent_id,
                               std::int64_t envelope_version,
                               const std::string& policy_generated_at,
                               const std::string& policy_validated_at,
                               const std::string& signing_key_id) {
    // Trimming serves the check only: the scope is stored as given, so " a" and "a" are different
    // rows.
    if (core::trim(fleet_scope).empty())
        throw core::Error("policy pull status fleet_scope is empty");
    if (envelope_version < 1)
        throw core::Error("policy pull status envelope_version must be positive");
    const std::string* id = &agent_id.str();
    const std::string now = core::now_iso();
    // Messages arrive in any order: an older report never replaces a newer
    // one (a higher version wins; of one version, the later validation).
    core::with_context("record_policy_pull_status", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // The WHERE belongs to DO UPDATE: when it is false the stored row stays whole and no
            // error is raised. With version 5 stored, a report of 4 is ignored, 6 replaces it, and
            // 5 replaces it if validated at the same time or later. An empty stored validation
            // time becomes NULL, the comparison yields NULL, and COALESCE turns that into true, so
            // the report wins.
            tx.exec_params(
                "INSERT INTO acceptance_policy_pull_status (tenant_id, fleet_scope, agent_id, "
                "envelope_version, policy_generated_at, policy_validated_at, signing_key_id, "
                "updated_at) VALUES ($1, $2, $3::uuid, $4, $5, $6, $7, $8) ON CONFLICT (tenant_id, "
                "fleet_scope, agent_id) DO UPDATE SET envelope_version = "
                "EXCLUDED.envelope_version, "
                "policy_generated_at = EXCLUDED.policy_generated_at, policy_validated_at = "
                "EXCLUDED.policy_validated_at, signing_key_id = EXCLUDED.signing_key_id, "
                "updated_at "
                "= EXCLUDED.updated_at WHERE EXCLUDED.envelope_version > "
                "acceptance_policy_pull_status.envelope_version OR (EXCLUDED.envelope_version = "
                "acceptance_policy_pull_status.envelope_version AND "
                "COALESCE(EXCLUDED.policy_validated_at::timestamptz >= "
                "NULLIF(acceptance_policy_pull_status.policy_validated_at, '')::timestamptz, "
                "true))",
                tenant_id, fleet_scope, *id, envelope_version, policy_generated_at,
                policy_validated_at, signing_key_id, now);
        });
    });
}

}  // namespace db::acceptance_policy_status
