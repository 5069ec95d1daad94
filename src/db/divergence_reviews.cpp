/*
 * Turns one result row, read by column name, into a divergence review, so the query must select
 * each column named here.
 */
#include "db/divergence_reviews.hpp"

#include "db/row.hpp"

namespace db::divergence_reviews {

VerifierDivergenceReviewRow map_divergence_review_row(const pqxx::row& row) {
    VerifierDivergenceReviewRow r;
    r.id = row["id"].as<std::string>();
    r.agent_id = row["agent_id"].as<std::string>();
    r.event_type = row["event_type"].as<std::string>();
    r.mode = row["mode"].as<std::string>();
    r.local_resource_uri = row["local_resource_uri"].as<std::string>();
    // Malformed JSON throws here and fails the whole row, and so does a NULL in a column read
    // without a null check.
    r.peer_uri_sans = nlohmann::json::parse(row["peer_uri_sans"].as<std::string>());
    r.cert_fingerprint_sha256 = row["cert_fingerprint_sha256"].as<std::string>();
    // A version that does not convert to a 64-bit integer is swallowed and leaves the field as it
    // was initialised, just as a NULL does, so the review can still be shown.
    if (!row["policy_version"].is_null()) {
        try {
            r.policy_version = row["policy_version"].as<std::int64_t>();
        } catch (const std::exception&) {
        }
    }
    r.engine_policy_version = opt_text(row["engine_policy_version"]);
    r.would_accept = row["would_accept"].as<bool>();
    r.observed_accept = row["observed_accept"].as<bool>();
    r.reason = opt_text(row["reason"]);
    r.evaluated_at = row["evaluated_at"].as<std::string>();
    r.first_seen_at = row["first_seen_at"].as<std::string>();
    r.last_seen_at = row["last_seen_at"].as<std::string>();
    r.occurrence_count = row["occurrence_count"].as<std::int64_t>();
    r.status = row["status"].as<std::string>();
    r.last_audit_id = opt_text(row["last_audit_id"]);
    r.updated_at = row["updated_at"].as<std::string>();
    return r;
}

}  // namespace db::divergence_reviews
