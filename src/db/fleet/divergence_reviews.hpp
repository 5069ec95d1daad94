#pragma once
// Verifier divergence reviews: where a Vesko's peer verification disagreed
// with the acceptance policy, kept for an operator.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::divergence_reviews {

struct VerifierDivergenceReviewRow {
    std::string id;
    std::string agent_id;  // lower-case hyphenated UUID
    std::string event_type;
    std::string mode;
    std::string local_resource_uri;
    nlohmann::json peer_uri_sans;
    std::string cert_fingerprint_sha256;
    std::optional<std::int64_t> policy_version;
    std::optional<std::string> engine_policy_version;
    bool would_accept = false;
    bool observed_accept = false;
    std::optional<std::string> reason;
    std::string evaluated_at;
    std::string first_seen_at;
    std::string last_seen_at;
    std::int64_t occurrence_count = 0;
    std::string status;  // as stored
    std::optional<std::string> last_audit_id;
    std::string updated_at;
};

inline constexpr const char* kReviewColumns =
    "id, agent_id, event_type, mode, local_resource_uri, peer_uri_sans, "
    "cert_fingerprint_sha256, policy_version, engine_policy_version, would_accept, "
    "observed_accept, reason, evaluated_at, first_seen_at, last_seen_at, occurrence_count, "
    "status, last_audit_id, updated_at";

VerifierDivergenceReviewRow map_divergence_review_row(const pqxx::row& row);

// Opens the review of (agent, local resource, certificate fingerprint) or
// counts one more occurrence on it, reopening a resolved or ignored one;
// returns the review id. Context "record_verifier_divergence_review".
std::string record_verifier_divergence_review(
    Pool& pool, const core::AgentId& agent_id, const std::string& event_type,
    const std::string& mode, const std::string& local_resource_uri,
    const nlohmann::json& peer_uri_sans, const std::optional<std::string>& cert_fingerprint,
    std::optional<std::int64_t> policy_version,
    const std::optional<std::string>& engine_policy_version, bool would_accept,
    bool observed_accept, const std::optional<std::string>& reason, const std::string& evaluated_at,
    const std::string& audit_id);

// The reviews, newest `updated_at` first, of one status or of all; `limit`
// is clamped to 1..500. Context "list_verifier_divergence_reviews".
std::vector<VerifierDivergenceReviewRow> list_verifier_divergence_reviews(
    Pool& pool, const std::optional<std::string>& status, std::int64_t limit);

// One Vesko's reviews, newest `updated_at` first, `limit` clamped to
// 1..500.
// Context "list_verifier_divergence_reviews_for_agent".
std::vector<VerifierDivergenceReviewRow> list_verifier_divergence_reviews_for_agent(
    Pool& pool, const core::AgentId& agent_id, std::int64_t limit);

// How many reviews are open, whatever a list shows. Context
// "count_open_verifier_divergence_reviews".
std::int64_t count_open_verifier_divergence_reviews(Pool& pool);

// Whether the agent holds a binding (active, pending or suspended) to the
// resource of this SPIFFE URI, under its own id or one of its identities.
// Context "agent_holds_resource".
bool agent_holds_resource(Pool& pool, const core::AgentId& agent_id, const std::string& spiffe_uri);

// Sets the status of review `id` and stamps `updated_at` now; false when no
// review has that id. Context "update_verifier_divergence_review_status".
bool update_verifier_divergence_review_status(Pool& pool, const std::string& id,
                                              const std::string& status);

}  // namespace db::divergence_reviews
