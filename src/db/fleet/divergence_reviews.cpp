/*
 * Keeps one row for repeated disagreements between a policy decision and an observed one, and
 * serves those rows back for listing, counting and status changes. Recording either inserts an
 * open row or folds into the existing one for the same agent, local resource and fingerprint, so
 * repeats raise a counter instead of adding rows. Both list functions select the same column list
 * and pass their rows through one mapper. A status written here feeds back into recording, since a
 * later repeat reopens a closed row. A separate lookup tells whether an agent is bound to a
 * resource. The functions keep no state between calls, and those taking the pool run one
 * autocommitted statement each.
 */
#include "db/fleet/divergence_reviews.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/base/row.hpp"

namespace db::divergence_reviews {

// Reads columns by name, so a query must select everything in kReviewColumns; the order is free,
// but a missing column throws. A null also throws for the fields read directly with as<>(), while
// the optional fields turn it into an empty optional.
VerifierDivergenceReviewRow map_divergence_review_row(const pqxx::row& row) {
    VerifierDivergenceReviewRow r;
    r.id = row["id"].as<std::string>();
    r.agent_id = row["agent_id"].as<std::string>();
    r.event_type = row["event_type"].as<std::string>();
    r.mode = row["mode"].as<std::string>();
    r.local_resource_uri = row["local_resource_uri"].as<std::string>();
    // The column arrives as JSON text and is parsed again here; text that does not parse throws
    // and fails the whole mapping, and with it the list being built.
    r.peer_uri_sans = nlohmann::json::parse(row["peer_uri_sans"].as<std::string>());
    r.cert_fingerprint_sha256 = row["cert_fingerprint_sha256"].as<std::string>();
    // A value that does not convert to a 64-bit integer leaves the field unset, just as null does,
    // so one such row cannot fail a whole list.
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

// Validates first, then does everything in a single upsert, so two reports of the same divergence
// arriving together cannot both insert: the second one takes the update branch.
std::string record_verifier_divergence_review(
    Pool& pool, const core::AgentId& agent_id, const std::string& event_type,
    const std::string& mode, const std::string& local_resource_uri,
    const nlohmann::json& peer_uri_sans, const std::optional<std::string>& cert_fingerprint,
    std::optional<std::int64_t> policy_version,
    const std::optional<std::string>& engine_policy_version, bool would_accept,
    bool observed_accept, const std::optional<std::string>& reason, const std::string& evaluated_at,
    const std::string& audit_id) {
    // Text that trims to nothing counts as empty. These checks run before any database work and
    // outside the context wrapper, so their messages are not tied to the statement.
    const auto blank = [](const std::string& s) { return core::trim(s).empty(); };
    if (blank(local_resource_uri))
        throw core::Error("verifier divergence local_resource_uri is empty");
    if (blank(event_type)) throw core::Error("verifier divergence event_type is empty");
    if (blank(evaluated_at)) throw core::Error("verifier divergence evaluated_at is empty");
    // Only the two mixed outcomes are recorded: accept by policy but refused in practice, or the
    // reverse. Equal values mean there is nothing to review.
    if (would_accept == observed_accept)
        throw core::Error("verifier divergence review requires a divergent decision");
    const std::string* agent = &agent_id.str();
    // Used only if the row is new. On a conflict the existing row keeps its id, and RETURNING
    // yields that one, so callers must use the returned id.
    const std::string id = core::new_uuid_v4();
    const std::string now = core::now_iso();
    return core::with_context("record_verifier_divergence_review", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // A new row starts with count 1, status open and one timestamp ($14) in all four
            // bookkeeping times. A repeat overwrites the details with the latest report but leaves
            // id, first_seen_at and created_at alone. For example, a row with count 1 that was set
            // to resolved becomes count 2 and open, while a status other than resolved or ignored
            // is kept. The fingerprint is bound as non-null text even when absent, because
            // PostgreSQL by default treats nulls in a unique key as distinct and repeats would
            // then never conflict. DO UPDATE has no condition, so exactly one row comes back, as
            // exec_params1 demands.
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

std::vector<VerifierDivergenceReviewRow> list_verifier_divergence_reviews(
    Pool& pool, const std::optional<std::string>& status, std::int64_t limit) {
    // A limit of 0 or below becomes 1 and 10000 becomes 500. PostgreSQL rejects a negative LIMIT,
    // so the lower bound also keeps the statement valid.
    const std::int64_t n = std::clamp<std::int64_t>(limit, 1, 500);
    return core::with_context("list_verifier_divergence_reviews", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // An unset status is bound as null, which makes the first condition true for every row
            // and so lists all statuses. The cast gives the parameter a type that the bare IS NULL
            // test could not supply.
            const auto r = cached(tx,
                                  std::string("SELECT ") + kReviewColumns +
                                      " FROM verifier_divergence_reviews"
                                      " WHERE $1::text IS NULL OR status = $1"
                                      " ORDER BY updated_at DESC LIMIT $2",
                                  status, n);
            std::vector<VerifierDivergenceReviewRow> out;
            out.reserve(r.size());
            for (const auto& row : r) out.push_back(map_divergence_review_row(row));
            return out;
        });
    });
}

std::vector<VerifierDivergenceReviewRow> list_verifier_divergence_reviews_for_agent(
    Pool& pool, const core::AgentId& agent_id, std::int64_t limit) {
    // Points into agent_id, which outlives the lambdas because they run before this function
    // returns.
    const std::string* agent = &agent_id.str();
    const std::int64_t n = std::clamp<std::int64_t>(limit, 1, 500);
    return core::with_context("list_verifier_divergence_reviews_for_agent", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // No status filter here: resolved and ignored reviews are listed along with open ones.
            const auto r = cached(tx,
                                  std::string("SELECT ") + kReviewColumns +
                                      " FROM verifier_divergence_reviews WHERE agent_id = $1::uuid"
                                      " ORDER BY updated_at DESC LIMIT $2",
                                  *agent, n);
            std::vector<VerifierDivergenceReviewRow> out;
            out.reserve(r.size());
            for (const auto& row : r) out.push_back(map_divergence_review_row(row));
            return out;
        });
    });
}

std::int64_t count_open_verifier_divergence_reviews(Pool& pool) {
    return core::with_context("count_open_verifier_divergence_reviews", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // An aggregate without GROUP BY returns one row even for an empty table, so indexing
            // [0][0] is valid and gives 0.
            return cached(tx,
                          "SELECT count(*) FROM verifier_divergence_reviews WHERE status = 'open'")
                [0][0]
                    .as<std::int64_t>();
        });
    });
}

bool agent_holds_resource(Pool& pool, const core::AgentId& agent_id,
                          const std::string& spiffe_uri) {
    const std::string* agent = &agent_id.str();
    return core::with_context("agent_holds_resource", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // EXISTS yields one boolean row whether or not anything matches, so an unknown URI
            // simply gives false. A binding may name the agent itself or one of its identities,
            // hence the two alternatives on identity_id; bindings in other statuses do not count.
            return cached(tx,
                          "SELECT EXISTS (SELECT 1 FROM resources r JOIN bindings b ON "
                          "b.resource_id = r.id WHERE r.spiffe_uri = $2 AND b.status IN "
                          "('active', 'pending', 'suspended') AND (b.identity_id = $1::uuid OR "
                          "b.identity_id IN (SELECT id FROM identities WHERE agent_id = "
                          "$1::uuid)))",
                          *agent, spiffe_uri)[0][0]
                .as<bool>();
        });
    });
}

bool update_verifier_divergence_review_status(Pool& pool, const std::string& id,
                                              const std::string& status) {
    return core::with_context("update_verifier_divergence_review_status", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // The status text is written as given, without a check here. The words matter to other
            // functions: only 'open' is counted as open, and only 'resolved' or 'ignored' is
            // reopened by a repeat. The new updated_at also moves the review up in both lists.
            const auto r = cached(tx,
                                  "UPDATE verifier_divergence_reviews SET status = $2, "
                                  "updated_at = $3 WHERE id = $1",
                                  id, status, core::now_iso());
            // Counts matched rows, not changed values, so setting the status a review already has
            // still returns true.
            return r.affected_rows() > 0;
        });
    });
}

}  // namespace db::divergence_reviews
