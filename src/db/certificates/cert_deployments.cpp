/*
 * Keeps the life of a deployment row in cert_deployments: inserted as pending, listed once due,
 * then rescheduled, verified, retired or given another terminal status. Each function runs one
 * statement in autocommit mode, so nothing holds a row between a listing and the update that
 * follows it. The updates by id do not look at the current status, while retiring by renewal
 * touches pending rows alone. Other reads trace a fingerprint or a row back to its renewal, cohort
 * or owning agent, with fallbacks written into the SQL.
 */
#include "db/certificates/cert_deployments.hpp"

#include <limits>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "db/renewals/renewal_status.hpp"
#include "db/base/store_support.hpp"

namespace db::cert_deployments {

namespace ss = db::store_support;

namespace {

// Narrows with a range check before the cast, so 2147483647 passes and 2147483648 becomes none
// instead of a wrapped negative number. Null and out of range look the same to the caller.
std::optional<std::int32_t> opt_int32(const pqxx::row& row, const char* name) {
    auto v = ss::opt_int(row, name);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

}  // namespace

// Columns are read by name, so a query may order them freely but has to select each one in
// kColumns; libpqxx throws on a name that is absent. The fields read with a plain as() also throw
// on null, which makes those columns mandatory in practice.
CertDeploymentRow row_to_deployment(const pqxx::row& row) {
    CertDeploymentRow d{.id = row["id"].as<std::string>(),
                        .renewal_id = core::RenewalId::stored(row["renewal_id"].as<std::string>())};
    d.target_id = ss::opt_text(row, "target_id");
    d.hostname = row["hostname"].as<std::string>();
    d.port = row["port"].as<std::int32_t>();
    d.agent_id = ss::opt_text(row, "agent_id");
    d.deployed_fingerprint = row["deployed_fingerprint"].as<std::string>();
    d.issued_serial = ss::opt_text(row, "issued_serial");
    d.deployed_at = row["deployed_at"].as<std::string>();
    d.verify_after = row["verify_after"].as<std::string>();
    d.grace_seconds = row["grace_seconds"].as<std::int32_t>();
    d.verification_status = row["verification_status"].as<std::string>();
    d.verified_at = ss::opt_text(row, "verified_at");
    d.served_fingerprint = ss::opt_text(row, "served_fingerprint");
    d.scan_id = ss::opt_text(row, "scan_id");
    // An unusable score costs just the score, whereas port, grace_seconds and attempt_count go
    // straight to as() and fail the whole row when they do not fit.
    d.pre_score = opt_int32(row, "pre_score");
    d.post_score = opt_int32(row, "post_score");
    d.attempt_count = row["attempt_count"].as<std::int32_t>();
    d.last_error = ss::opt_text(row, "last_error");
    d.created_at = row["created_at"].as<std::string>();
    d.updated_at = row["updated_at"].as<std::string>();
    return d;
}

std::string new_id() {
    return core::new_uuid_v4();
}

// The functions that take a textual id call this ahead of their context block, so the id is dealt
// with before the pool is used.
std::string parse_id(std::string_view text) {
    return renewals::parse_uuid_as(text, "invalid cert_deployment id: ");
}

// COALESCE lets a later result add evidence without erasing it: with fingerprint A stored, passing
// none keeps A and passing B stores B. The last error has no such guard and is replaced each time.
// The status text is stored as given, so passing "pending" would leave the row eligible for
// list_pending_due.
void mark_terminal(Pool& pool, std::string_view id, const std::string& status,
                   const std::string& last_error, const Opt& served_fingerprint,
                   const Opt& scan_id) {
    auto now = core::now_iso();
    auto uuid = parse_id(id);
    core::with_context("mark_terminal_cert_deployment", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "UPDATE cert_deployments SET verification_status = $2, last_error = $3,"
                " served_fingerprint = COALESCE($4, served_fingerprint),"
                " scan_id = COALESCE($5, scan_id), updated_at = $6 WHERE id = $1::uuid",
                uuid, status, last_error, served_fingerprint, scan_id, now);
        });
    });
}

std::optional<CertDeploymentRow> get_latest_for_renewal(Pool& pool,
                                                        const core::RenewalId& renewal_id) {
    const std::string& uuid = renewal_id.str();
    return core::with_context("get_latest_cert_deployment_for_renewal", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<CertDeploymentRow> {
            auto r = tx.exec_params(std::string("SELECT ") + kColumns +
                                        " FROM cert_deployments WHERE renewal_id = $1::uuid"
                                        " ORDER BY created_at DESC LIMIT 1",
                                    uuid);
            if (r.empty()) return std::nullopt;
            return row_to_deployment(r[0]);
        });
    });
}

// The map is keyed by fingerprint, so a single input gives at most one entry and begin() is the
// whole answer.
Opt renewal_cohort_for_fingerprint(Pool& pool, const std::string& fingerprint) {
    auto one = renewal_cohorts_for_fingerprints(pool, {fingerprint});
    if (one.empty()) return std::nullopt;
    return one.begin()->second;
}

// DISTINCT ON keeps the first row of each fingerprint, so the ORDER BY has to start with that
// column and then rank newest first, with the smaller id breaking a tie. If F was deployed at
// 10:00 by a renewal in cohort C and at 12:00 by renewal R without a cohort, F maps to R. The
// inner join drops deployments whose renewal row is gone.
std::unordered_map<std::string, std::string> renewal_cohorts_for_fingerprints(
    Pool& pool, const std::vector<std::string>& fingerprints) {
    std::unordered_map<std::string, std::string> out;
    // Nothing to look up, so the pool is not asked for a connection.
    if (fingerprints.empty()) return out;
    return core::with_context("renewal_cohort_for_fingerprint", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(
                "SELECT DISTINCT ON (d.deployed_fingerprint) d.deployed_fingerprint,"
                " COALESCE(r.renewal_cohort_id, r.id)::text FROM cert_deployments d"
                " JOIN renewals r ON r.id = d.renewal_id"
                " WHERE d.deployed_fingerprint = ANY($1::text[])"
                " ORDER BY d.deployed_fingerprint, d.created_at DESC, d.id ASC",
                store_support::text_array(fingerprints));
            // The statement yields one row per fingerprint, so emplace has no duplicate key to
            // discard, even when the input repeats a fingerprint.
            for (const auto& row : r)
                out.emplace(row[0].as<std::string>(), row[1].as<std::string>());
            return out;
        });
    });
}

}  // namespace db::cert_deployments

namespace db::cert_deployments {

// The caller sets verify_after itself; grace_seconds is merely stored beside it and does not shift
// it. attempt_count is not in the column list and comes from the table's default, which must not
// be null because row_to_deployment reads it as mandatory. Created and updated times share one
// parameter and so start out equal.
std::string insert_pending(Pool& pool, const PendingDeployment& d) {
    const auto id = new_id();
    const auto now = core::now_iso();
    core::with_context("insert_cert_deployment", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO cert_deployments (id, renewal_id, target_id, hostname, port, agent_id,"
                " deployed_fingerprint, issued_serial, deployed_at, verify_after, grace_seconds,"
                " verification_status, pre_score, created_at, updated_at) VALUES ($1::uuid,"
                " $2::uuid, $3, $4, $5, $6::uuid, $7, $8, $9, $10, $11, 'pending', $12, $13, $13)",
                id, d.renewal_id.str(), d.target_id, d.hostname, d.port, d.agent_id,
                d.deployed_fingerprint, d.issued_serial, d.deployed_at, d.verify_after,
                d.grace_seconds, d.pre_score, now);
        });
    });
    return id;
}

}  // namespace db::cert_deployments

namespace db::cert_deployments {

// Reading does not claim a row: the same one comes back on the next call until its status changes
// or its verify_after moves past now. A row whose verify_after equals now is already due, and with
// more due rows than the limit the longest overdue are served first.
std::vector<CertDeploymentRow> list_pending_due(Pool& pool, const std::string& now,
                                                std::int64_t limit) {
    return core::with_context("list_pending_due_cert_deployments", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(std::string("SELECT ") + kColumns +
                                        " FROM cert_deployments WHERE verification_status ="
                                        " 'pending' AND verify_after <= $1"
                                        " ORDER BY verify_after ASC LIMIT $2",
                                    now, limit);
            std::vector<CertDeploymentRow> out;
            out.reserve(r.size());
            for (const auto& row : r) out.push_back(row_to_deployment(row));
            return out;
        });
    });
}

// The attempt count is written as passed, not incremented in SQL, so the caller supplies the new
// total. The status is not written either, so a row retired since it was listed stays retired. A
// none for the served fingerprint or the scan keeps what an earlier attempt stored.
void reschedule_pending(Pool& pool, std::string_view id, std::int32_t attempt_count,
                        const std::string& verify_after, const std::string& last_error,
                        const Opt& served_fingerprint, const Opt& scan_id, const std::string& now) {
    auto uuid = parse_id(id);
    core::with_context("reschedule_pending_cert_deployment", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "UPDATE cert_deployments SET attempt_count = $2, verify_after = $3,"
                " last_error = $4, served_fingerprint = COALESCE($5, served_fingerprint),"
                " scan_id = COALESCE($6, scan_id), updated_at = $7 WHERE id = $1::uuid",
                uuid, attempt_count, verify_after, last_error, served_fingerprint, scan_id, now);
        });
    });
}

std::int64_t count_created_since(Pool& pool, const core::RenewalId& renewal_id,
                                 const std::string& since) {
    const std::string& uuid = renewal_id.str();
    return core::with_context("count_cert_deployments_since", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // exec_params1 insists on exactly one row, which an ungrouped count(*) delivers even
            // when nothing matches; the result is then 0.
            return tx
                .exec_params1(
                    "SELECT count(*) FROM cert_deployments WHERE renewal_id = $1::uuid"
                    " AND created_at >= $2",
                    uuid, since)[0]
                .as<std::int64_t>();
        });
    });
}

// One parameter feeds both verified_at and updated_at, so the two agree. Clearing last_error
// removes what a failed earlier attempt left behind. The served fingerprint is overwritten, while
// a none for the scan or the post score keeps the stored value.
void mark_verified(Pool& pool, std::string_view id, const std::string& served_fingerprint,
                   const Opt& scan_id, std::optional<std::int32_t> post_score,
                   const std::string& now) {
    auto uuid = parse_id(id);
    core::with_context("mark_verified_cert_deployment", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "UPDATE cert_deployments SET verification_status = 'verified', verified_at = $2,"
                " served_fingerprint = $3, scan_id = COALESCE($4, scan_id),"
                " post_score = COALESCE($5, post_score), last_error = NULL, updated_at = $2"
                " WHERE id = $1::uuid",
                uuid, now, served_fingerprint, scan_id, post_score);
        });
    });
}

// The left joins keep the deployment when its renewal or serving is missing, which is what lets
// the row's own agent step in. With agent A on the serving and B on the row the answer is A;
// without a serving it is B.
Opt owner_agent_for_deployment(Pool& pool, std::string_view id) {
    auto uuid = parse_id(id);
    return core::with_context("owner_agent_for_deployment", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> Opt {
            auto r = cached(tx,
                            "SELECT COALESCE(s.agent_id, d.agent_id)::text FROM cert_deployments d"
                            " LEFT JOIN renewals r ON r.id = d.renewal_id"
                            " LEFT JOIN servings s ON s.id = r.serving_id WHERE d.id = $1::uuid",
                            uuid);
            // An unknown deployment and one with no agent on either side both end as none.
            if (r.empty() || r[0][0].is_null()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

// The owner test sits in the WHERE clause, ahead of LIMIT, so another agent's newer deployment
// cannot hide the owner's: if A deployed F at 10:00 and B at 11:00, asking for A finds the 10:00
// renewal. The COALESCE must stay the same as in owner_agent_for_deployment. PostgreSQL prints a
// uuid in lower case, hence lower() on the argument.
std::optional<core::RenewalId> renewal_owned_by_for_fingerprint(Pool& pool,
                                                                const std::string& fingerprint,
                                                                const std::string& owner_agent_id) {
    return core::with_context("renewal_owned_by_for_fingerprint", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<core::RenewalId> {
            auto r = cached(tx,
                            "SELECT d.renewal_id::text FROM cert_deployments d"
                            " LEFT JOIN renewals r ON r.id = d.renewal_id"
                            " LEFT JOIN servings s ON s.id = r.serving_id"
                            " WHERE d.deployed_fingerprint = $1"
                            " AND COALESCE(s.agent_id, d.agent_id)::text = lower($2)"
                            " ORDER BY d.created_at DESC, d.id ASC LIMIT 1",
                            fingerprint, owner_agent_id);
            if (r.empty() || r[0][0].is_null()) return std::nullopt;
            return core::RenewalId::stored(r[0][0].as<std::string>());
        });
    });
}

}  // namespace db::cert_deployments

namespace db::cert_deployments {

// The status condition leaves finished rows and their errors untouched, and makes a repeated call
// return 0 unless new pending rows have appeared. The update time comes from the database here,
// not from the caller or core::now_iso().
std::int64_t retire_pending_for_renewal(Pool& pool, const core::RenewalId& renewal_id,
                                        const std::string& reason) {
    const std::string& uuid = renewal_id.str();
    return core::with_context("retire_pending_cert_deployments", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return static_cast<std::int64_t>(
                tx.exec_params("UPDATE cert_deployments SET verification_status = $2,"
                               " last_error = $3, updated_at = canonical_now()"
                               " WHERE renewal_id = $1::uuid AND verification_status = 'pending'",
                               uuid, std::string(kRetired), reason)
                    .affected_rows());
        });
    });
}

// A renewal without a cohort counts as a cohort of its own. Take a row of renewal R1 in cohort C
// at 10:00: a 10:05 install by R2, also in C, does not supersede it, but an 11:00 install by R3
// outside C does. An equal creation time is not later. NULLIF turns an empty timestamp into null,
// so the comparison fails quietly instead of the cast raising an error.
std::optional<core::RenewalId> superseding_renewal(Pool& pool, const CertDeploymentRow& row) {
    return core::with_context("superseding_cert_deployment", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<core::RenewalId> {
            // Renewals of one cohort install side by side on one endpoint.
            auto r = tx.exec_params(
                "SELECT n.renewal_id::text FROM cert_deployments n"
                " JOIN renewals nr ON nr.id = n.renewal_id"
                " JOIN renewals orr ON orr.id = $4::uuid"
                " WHERE n.hostname = $1 AND n.port = $2"
                " AND NULLIF(n.created_at, '')::timestamptz > NULLIF($3, '')::timestamptz"
                " AND n.renewal_id <> $4::uuid"
                " AND COALESCE(nr.renewal_cohort_id, nr.id) <> COALESCE(orr.renewal_cohort_id, "
                "orr.id)"
                " ORDER BY n.created_at DESC LIMIT 1",
                row.hostname, row.port, row.created_at, row.renewal_id.str());
            if (r.empty()) return std::nullopt;
            return core::RenewalId::stored(r[0][0].as<std::string>());
        });
    });
}

}  // namespace db::cert_deployments
