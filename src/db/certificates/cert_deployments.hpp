#pragma once
// Certificate deployments: a renewal's new certificate installed on one
// endpoint and waiting to be proven by the verification worker, which owns
// the pending-row insert, the due list and the reschedule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pqxx/pqxx>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::cert_deployments {

using Opt = std::optional<std::string>;

struct CertDeploymentRow {
    std::string id;
    core::RenewalId renewal_id;
    Opt target_id;
    std::string hostname;
    std::int32_t port = 443;
    Opt agent_id;
    std::string deployed_fingerprint;
    Opt issued_serial;
    std::string deployed_at;
    std::string verify_after;
    std::int32_t grace_seconds = 30;
    std::string verification_status;
    Opt verified_at;
    Opt served_fingerprint;
    Opt scan_id;
    std::optional<std::int32_t> pre_score;
    std::optional<std::int32_t> post_score;
    std::int32_t attempt_count = 0;
    Opt last_error;
    std::string created_at;
    std::string updated_at;
};

inline constexpr const char* kColumns =
    "id, renewal_id, target_id, hostname, port, agent_id, deployed_fingerprint, issued_serial, "
    "deployed_at, verify_after, grace_seconds, verification_status, verified_at, "
    "served_fingerprint, scan_id, pre_score, post_score, attempt_count, last_error, created_at, "
    "updated_at";

CertDeploymentRow row_to_deployment(const pqxx::row& row);
std::string new_id();
std::string parse_id(std::string_view text);

// Writes the status and last error whatever the row's current status; a
// missing id writes nothing and succeeds.
void mark_terminal(Pool& pool, std::string_view id, const std::string& status,
                   const std::string& last_error, const Opt& served_fingerprint,
                   const Opt& scan_id);
std::optional<CertDeploymentRow> get_latest_for_renewal(Pool& pool,
                                                        const core::RenewalId& renewal_id);
// The cohort of the newest deployment of exactly this fingerprint (the
// renewal's own id when it has none).
Opt renewal_cohort_for_fingerprint(Pool& pool, const std::string& fingerprint);
// The same for many fingerprints in one statement; a fingerprint never
// deployed through a renewal has no entry.
std::unordered_map<std::string, std::string> renewal_cohorts_for_fingerprints(
    Pool& pool, const std::vector<std::string>& fingerprints);

}  // namespace db::cert_deployments

namespace db::cert_deployments {

struct PendingDeployment {
    core::RenewalId renewal_id;
    Opt target_id;
    std::string hostname;
    std::int32_t port = 443;
    Opt agent_id;  // a UUID text, or none
    std::string deployed_fingerprint;
    Opt issued_serial;
    std::string deployed_at;
    std::string verify_after;
    std::int32_t grace_seconds = 30;
    std::optional<std::int32_t> pre_score;
};
// Inserts one "pending" row and returns its new id. Context "insert_cert_deployment".
std::string insert_pending(Pool& pool, const PendingDeployment& d);

}  // namespace db::cert_deployments

namespace db::cert_deployments {

// Pending rows whose `verify_after` is at most `now`, earliest first.
// Context "list_pending_due_cert_deployments".
std::vector<CertDeploymentRow> list_pending_due(Pool& pool, const std::string& now,
                                                std::int64_t limit);
// Another attempt later; the status stays "pending". Context
// "reschedule_pending_cert_deployment".
void reschedule_pending(Pool& pool, std::string_view id, std::int32_t attempt_count,
                        const std::string& verify_after, const std::string& last_error,
                        const Opt& served_fingerprint, const Opt& scan_id, const std::string& now);
// Rows of the renewal created at or after `since`. Context
// "count_cert_deployments_since".
std::int64_t count_created_since(Pool& pool, const core::RenewalId& renewal_id,
                                 const std::string& since);
// Context "mark_verified_cert_deployment".
void mark_verified(Pool& pool, std::string_view id, const std::string& served_fingerprint,
                   const Opt& scan_id, std::optional<std::int32_t> post_score,
                   const std::string& now);

// A deployment nobody needs to probe any more: its renewal closed, or a
// newer install on its endpoint took its place.
inline constexpr std::string_view kRetired = "retired";
// Retires the renewal's pending rows with `reason` as their last word;
// returns how many. Context "retire_pending_cert_deployments".
std::int64_t retire_pending_for_renewal(Pool& pool, const core::RenewalId& renewal_id,
                                        const std::string& reason);
// The renewal of the newest deployment on the row's endpoint created after
// it by a renewal of another cohort, when there is one. Context
// "superseding_cert_deployment".
std::optional<core::RenewalId> superseding_renewal(Pool& pool, const CertDeploymentRow& row);

// The agent that owns a deployment: its renewal's serving's agent, else the
// row's own agent. Context "owner_agent_for_deployment".
Opt owner_agent_for_deployment(Pool& pool, std::string_view id);
// The renewal of the owner's newest deployment of the fingerprint (the
// owner as owner_agent_for_deployment reads it). Context
// "renewal_owned_by_for_fingerprint".
std::optional<core::RenewalId> renewal_owned_by_for_fingerprint(Pool& pool,
                                                                const std::string& fingerprint,
                                                                const std::string& owner_agent_id);

}  // namespace db::cert_deployments
