/*
 * Writes audit rows singly or in batches and reads them back as AuditLogRow values. Single writes
 * end in the transaction form of insert_audit, which the pool form wraps; insert_audits sends a
 * whole batch as parallel arrays in one statement. Both listings select the same eleven columns
 * because audit_row looks them up by name. list_audit_log_sql and list_audit_log must agree on the
 * order of the parameters, since one numbers them and the other binds them.
 */
#include "db/auth/audit.hpp"

#include <algorithm>

#include "core/encoding.hpp"

#include <cstdio>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/base/row.hpp"
#include "db/inventory/scans.hpp"
#include "db/base/store_support.hpp"

namespace db::audit {

// Creates the id here rather than in the database, so it can be returned without reading the row
// back. An exception from the insert passes through to the caller, whose transaction PostgreSQL
// then treats as failed until it is rolled back.
std::string insert_audit(pqxx::transaction_base& tx, const std::string& event_type,
                         const Opt& actor, const Opt& target_id, const Opt& detail,
                         const Opt& policy_version, const Opt& cert_serial, const Opt& identity_id,
                         const Opt& profile_version, const Opt& binding_id,
                         const Opt& created_at_given) {
    return core::with_context("insert_audit", [&] {
        auto id = core::new_uuid_v4();
        auto created_at = created_at_given ? *created_at_given : core::now_iso();
        tx.exec_params(
            "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at, "
            "policy_version, cert_serial, identity_id, profile_version, binding_id) VALUES "
            "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
            id, event_type, actor, target_id, detail, created_at, policy_version, cert_serial,
            identity_id, profile_version, binding_id);
        return id;
    });
}

std::string insert_audit(Pool& pool, const std::string& event_type, const Opt& actor,
                         const Opt& target_id, const Opt& detail, const Opt& policy_version,
                         const Opt& cert_serial, const Opt& identity_id, const Opt& profile_version,
                         const Opt& binding_id) {
    // Runs outside any transaction of the caller, so the row stays even if the caller later rolls
    // back its own work.
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return insert_audit(tx, event_type, actor, target_id, detail, policy_version, cert_serial,
                            identity_id, profile_version, binding_id);
    });
}

void insert_audits(pqxx::transaction_base& tx, const std::string& event_type,
                   const std::vector<AuditRow>& rows) {
    // An empty batch sends no statement at all.
    if (rows.empty()) return;
    core::with_context("insert_audit", [&] {
        std::vector<std::string> ids;
        // One vector per column, with element i of each belonging to rows[i]. The loop must push
        // to every vector on every pass: unnest pads a shorter array with NULL, so a missed push
        // would shift values into the wrong rows without an error.
        std::vector<Opt> actor, target, detail, policy, serial, identity, profile, binding;
        for (const auto& r : rows) {
            ids.push_back(core::new_uuid_v4());
            actor.push_back(r.actor);
            target.push_back(r.target_id);
            detail.push_back(r.detail);
            policy.push_back(r.policy_version);
            serial.push_back(r.cert_serial);
            identity.push_back(r.identity_id);
            profile.push_back(r.profile_version);
            binding.push_back(r.binding_id);
        }
        namespace ss = db::store_support;
        // $1 and $2 are the event type and the one shared timestamp; $3 to $11 are the nine
        // arrays, in the order of the names in t(...). WITH ORDINALITY adds the position n, and
        // ordering by it feeds the rows to the insert in the order of the input. A column added to
        // AuditRow needs a change in the vectors, the select list, the unnest arguments, the alias
        // list and the bound values.
        tx.exec_params(
            "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at, "
            "policy_version, cert_serial, identity_id, profile_version, binding_id) SELECT t.id, "
            "$1, t.actor, t.target, t.detail, $2, t.policy, t.serial, t.identity, t.profile, "
            "t.binding FROM unnest($3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
            "$8::text[], $9::text[], $10::text[], $11::text[]) WITH ORDINALITY AS t(id, actor, "
            "target, detail, policy, serial, identity, profile, binding, n) ORDER BY t.n",
            event_type, core::now_iso(), ss::text_array(ids), ss::text_array(actor),
            ss::text_array(target), ss::text_array(detail), ss::text_array(policy),
            ss::text_array(serial), ss::text_array(identity), ss::text_array(profile),
            ss::text_array(binding));
    });
}

std::optional<std::string> audit_command_refusal(Pool& pool, const Opt& actor,
                                                 const std::string& verb, const std::string& host,
                                                 std::int32_t port, const std::string& code,
                                                 const std::string& message) {
    // Covers both the target id and the insert. With verb probe, host h, port 443, code busy and
    // message later, the detail reads: probe h:443 refused: [busy] later.
    try {
        return insert_audit(
            pool, "command_refused", actor, scans::synthetic_target_id(host, port),
            verb + " " + host + ":" + std::to_string(port) + " refused: [" + code + "] " + message);
    } catch (const std::exception& e) {
        logging::warn("korvane_ostrel::db::audit", "failed to audit command refusal",
                      {{"verb", verb}, {"host", host}, {"error", e.what()}});
        return std::nullopt;
    }
}

// The id, event type and creation time are required: a NULL in one of them throws, while the other
// columns go through opt_column.
AuditLogRow audit_row(const pqxx::row& row) {
    AuditLogRow r;
    r.id = row["id"].as<std::string>();
    r.event_type = row["event_type"].as<std::string>();
    r.actor = opt_column(row, "actor");
    r.target_id = opt_column(row, "target_id");
    r.detail = opt_column(row, "detail");
    r.created_at = row["created_at"].as<std::string>();
    r.policy_version = opt_column(row, "policy_version");
    r.cert_serial = opt_column(row, "cert_serial");
    r.identity_id = opt_column(row, "identity_id");
    r.profile_version = opt_column(row, "profile_version");
    r.binding_id = opt_column(row, "binding_id");
    return r;
}

std::string list_audit_log_sql(bool event_type, bool actor) {
    std::string sql =
        "SELECT id, event_type, actor, target_id, detail, created_at, policy_version, "
        "cert_serial, identity_id, profile_version, binding_id FROM audit_log";
    std::vector<std::string> conditions;
    int n = 0;
    // n grows only for a filter that is present, so the numbers have no gaps. Both filters give $1
    // and $2 with the limit as $3; the actor alone gives actor = $1 and the limit as $2; no filter
    // leaves the limit as $1.
    if (event_type) conditions.push_back("event_type = $" + std::to_string(++n));
    if (actor) conditions.push_back("actor = $" + std::to_string(++n));
    for (std::size_t i = 0; i < conditions.size(); ++i)
        sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    // Rows with equal created_at, such as those of one insert_audits batch, have no fixed order
    // among themselves, and the limit may cut between them.
    return sql + " ORDER BY created_at DESC LIMIT $" + std::to_string(n + 1);
}

std::vector<AuditLogRow> list_audit_log(Pool& pool, const Opt& event_type, const Opt& actor,
                                        std::int64_t limit) {
    return core::with_context("list_audit_log", [&] {
        const auto sql = list_audit_log_sql(event_type.has_value(), actor.has_value());
        const auto result = pool.autocommit([&](pqxx::nontransaction& tx) {
            // Each branch binds exactly the parameters that list_audit_log_sql numbered for the
            // same combination, event type before actor. A new filter has to be added in both
            // places.
            if (event_type && actor) return tx.exec_params(sql, *event_type, *actor, limit);
            if (event_type) return tx.exec_params(sql, *event_type, limit);
            if (actor) return tx.exec_params(sql, *actor, limit);
            return tx.exec_params(sql, limit);
        });
        std::vector<AuditLogRow> rows;
        rows.reserve(result.size());
        // The result holds its own data, so the rows can still be read after autocommit has
        // returned.
        for (const auto& row : result) rows.push_back(audit_row(row));
        return rows;
    });
}

std::vector<AuditLogRow> list_operator_actions(Pool& pool, std::int64_t limit) {
    // A limit of 0 or -5 becomes 1 and 5000 becomes 1000, so the query cannot be refused for a
    // negative limit. The explicit type is needed because the literals are int.
    const auto clamped = std::clamp<std::int64_t>(limit, 1, 1000);
    return core::with_context("list_operator_actions", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<AuditLogRow> rows;
            // LIKE is not true for a NULL actor, so rows without an actor are left out along with
            // those under another prefix.
            for (const auto& row :
                 cached(tx,
                        "SELECT id, event_type, actor, target_id, detail, created_at,"
                        " policy_version, cert_serial, identity_id, profile_version, binding_id"
                        " FROM audit_log WHERE actor LIKE 'user:%' ORDER BY created_at DESC"
                        " LIMIT $1",
                        clamped))
                rows.push_back(audit_row(row));
            return rows;
        });
    });
}

Opt latest_detail_for_target(Pool& pool, const std::string& event_type,
                             const std::string& target_id) {
    return core::with_context("latest_detail_for_target", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> Opt {
            auto r = cached(tx,
                            "SELECT detail FROM audit_log WHERE event_type = $1 AND target_id = $2"
                            " ORDER BY created_at DESC LIMIT 1",
                            event_type, target_id);
            // The emptiness test must come first, as r[0] needs a row. A newest row with a NULL
            // detail answers none; the search does not go back to an older row that has one.
            if (r.empty() || r[0][0].is_null()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

}  // namespace db::audit
