#include "db/divergence_reviews.hpp"

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace db::divergence_reviews {

std::string record_verifier_divergence_review(
    Pool& pool, const std::string& agent_id, const std::string& event_type,
    const std::string& mode, const std::string& local_resource_uri,
    const nlohmann::json& peer_uri_sans, const std::optional<std::string>& cert_fingerprint,
    std::optional<std::int64_t> policy_version,
    const std::optional<std::string>& engine_policy_version, bool would_accept,
    bool observed_accept, const std::optional<std::string>& reason,
    const std::string& evaluated_at, const std::string& audit_id) {
    const auto blank = [](const std::string& s) { return core::trim(s).empty(); };
    if (blank(agent_id)) throw core::Error("verifier divergence agent_id is empty");
    if (blank(local_resource_uri))
        throw core::Error("verifier divergence local_resource_uri is empty");
    if (blank(event_type)) throw core::Error("verifier divergence event_type is empty");
    if (blank(evaluated_at)) throw core::Error("verifier divergence evaluated_at is empty");
    if (would_accept == observed_accept)
        throw core::Error("verifier divergence review requires a divergent decision");
    const auto agent = core::parse_uuid(agent_id);
    if (!agent) throw core::Error("invalid agent id (not a uuid): " + agent_id);
    const std::string id = core::new_uuid_v4();
    const std::string now = core::now_iso();
    return core::with_context("record_verifier_divergence_review", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params1(
                    "INSERT INTO verifier_divergence_reviews (id, agent_id, event_type, mode, "
                    "local_resource_uri, peer_uri_sans, cert_fingerprint_sha256, policy_version, "
                    "engine_policy_version, would_accept, observed_accept, reason, evaluated_at, "
                    "first_seen_at, last_seen_at, occurrence_count, status, last_audit_id, "
                    "created_at, updated_at) VALUES ($1, $2::uuid, $3, $4, $5, $6::jsonb, $7, $8, "
                    "$9, $10, $11, $12, $13, $14, $14, 1, 'open', $15, $14, $14) ON CONFLICT "
                    "(agent_id, local_resource_uri, cert_fingerprint_sha256) DO UPDATE SET "
                    "event_type = EXCLUDED.event_type, mode = EXCLUDED.mode, peer_uri_sans = "
                    "EXCLUDED.peer_uri_sans, policy_version = EXCLUDED.policy_version, "
                    "engine_policy_version = EXCLUDED.engine_policy_version, would_accept = "
                    "EXCLUDED.would_accept, observed_accept = EXCLUDED.observed_accept, reason = "
                    "EXCLUDED.reason, evaluated_at = EXCLUDED.evaluated_at, last_seen_at = "
                    "EXCLUDED.last_seen_at, last_audit_id = EXCLUDED.last_audit_id, updated_at = "
                    "EXCLUDED.updated_at, occurrence_count = "
                    "verifier_divergence_reviews.occurrence_count + 1, status = CASE WHEN "
                    "verifier_divergence_reviews.status IN ('resolved', 'ignored') THEN 'open' "
                    "ELSE verifier_divergence_reviews.status END RETURNING id",
                    id, *agent, event_type, mode, local_resource_uri, peer_uri_sans.dump(),
                    cert_fingerprint.value_or(""), policy_version, engine_policy_version,
                    would_accept, observed_accept, reason, evaluated_at, now, audit_id)[0]
                .as<std::string>();
        });
    });
}

}  // namespace db::divergence_reviews
