#include "db/inventory/manage_estate.hpp"

#include <functional>
#include <memory>
#include <stdexcept>

#include "core/error.hpp"
#include "db/base/store_support.hpp"
#include "db/inventory/vantage.hpp"

namespace db::manage_estate {

namespace ss = db::store_support;

namespace {

// Up to this many hosts a read runs the generic plan, which goes host by
// host; more are planned for their number.
constexpr std::size_t kPlannedOnce = 64;

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// A rewrite of the whole read that must find its text: one that no longer
// matches leaves a whole-estate step in every scoped read, which answers
// alike but seconds slower.
void rewrite(std::string& s, const std::string& from, const std::string& to) {
    if (s.find(from) == std::string::npos)
        throw std::logic_error("manage estate: the whole read changed its form near: " +
                               from.substr(0, 60));
    replace_all(s, from, to);
}

// The row read limited to the named hosts. The whole read's sub-results are
// per host name; those that read a host's own record read it from the scope
// instead, so they are worked out for the named hosts only. A wildcard's
// record is judged by the records and scans below it, read for the
// wildcards in scope alone. Were a pattern below not found, the read would
// only be slower: the final filter keeps the named hosts either way.
std::string scoped_sql(bool few_names = true) {
    inventory::ManageFilter f;
    f.kind = inventory::ManageFilter::Kind::hostnames;
    auto sql = inventory::build_manage_service_rows_sql(f, false).sql;
    rewrite(sql, "FROM hostname_records hr", "FROM manage_scope hr");
    // Every read of the newest scans joins them to a host in scope.
    rewrite(sql, "FROM hostname_records lhr", "FROM manage_scope lhr");
    // A wildcard is proven and scored only by certificates naming it: one
    // that none names skips the records and scans below it.
    rewrite(sql, "JOIN hostname_records w ON w.hostname = '*' ||",
            "JOIN manage_named_wildcards w ON w.hostname = '*' ||");
    // Only SAN lists that can name a host in scope, found through the names
    // index ('"' stands for the lists it cannot read). Thousands of names
    // match slower through the index than every list is read; then only the
    // names of hosts in scope are kept, the only ones the pairs look up, so
    // that the whole estate's names are not joined to every observation.
    if (few_names)
        rewrite(sql, "WHERE ci.sans IS NOT NULL),",
                "WHERE ci.sans IS NOT NULL AND cert_name_keys(ci.subject, ci.sans) &&"
                " (SELECT array_agg(lower(trim(s.hostname))) || '{\"\\\"\"}'::text[]"
                " FROM manage_scope s)),");
    else
        rewrite(sql, "WHERE ci.sans IS NOT NULL),",
                "WHERE ci.sans IS NOT NULL"
                " AND q.name IN (SELECT lower(trim(s.hostname)) FROM manage_scope s)),");
    // Names of Veskos, only for hosts in scope.
    rewrite(sql, "AND a.status = 'active' AND a.name <> ''\n  GROUP BY sv.hostname",
            "AND a.status = 'active' AND a.name <> ''\n"
            "  WHERE sv.hostname IN (SELECT hostname FROM manage_scope) GROUP BY sv.hostname");
    rewrite(sql, "AND a.name <> '' GROUP BY 1",
            "AND a.name <> '' WHERE lower(trim(d.hostname)) IN"
            " (SELECT lower(trim(hostname)) FROM manage_scope) GROUP BY 1");
    // Wildcard certificates, only those of the parents of hosts in scope.
    const std::string parents =
        " AND lower(c.subject) IN (SELECT lower('*.' || substr(hostname, strpos(hostname, '.') +"
        " 1)) FROM manage_scope)";
    rewrite(sql, "WHERE c.subject LIKE '*.%' AND c.source IN ('agent_discovery', 'renewal_ack')\n",
            "WHERE c.subject LIKE '*.%' AND c.source IN ('agent_discovery', 'renewal_ack')" +
                parents + "\n");
    rewrite(sql,
            "WHERE c.agent_id IS NOT NULL AND c.subject LIKE '*.%' AND c.cert_file_path_retired_at "
            "IS NULL",
            "WHERE c.agent_id IS NOT NULL AND c.subject LIKE '*.%' AND c.cert_file_path_retired_at "
            "IS NULL" +
                parents);
    // Scores below a wildcard, only for those wildcards, each name found by
    // its ending through the reversed-name index (a name under two of them
    // comes twice, alike, and is kept once).
    rewrite(sql,
            "FROM scans sc\n    WHERE sc.hostname NOT LIKE '*.%' AND sc.score IS NOT NULL AND NOT "
            "sc.bystander\n"
            "      AND EXISTS (SELECT 1 FROM hostname_records w WHERE w.hostname LIKE '*.%')",
            "FROM manage_named_wildcards w JOIN scans sc ON w.hostname LIKE '*.%'"
            " AND reverse(sc.hostname) ^@ reverse(substr(w.hostname, 2))\n"
            "    WHERE sc.hostname NOT LIKE '*.%' AND sc.score IS NOT NULL AND NOT sc.bystander");
    // A few hosts' newest scans through the index, newest first, rather
    // than by sorting each host's whole history as the whole read does.
    rewrite(sql,
            "JOIN scans sc ON sc.hostname = l.hostname\n"
            "  WHERE sc.vantage = 'internal' AND sc.score IS NOT NULL AND NOT sc.bystander\n"
            "  ORDER BY l.hostname, sc.scanned_at DESC, sc.id DESC),",
            "CROSS JOIN LATERAL (SELECT sc.score FROM scans sc WHERE sc.hostname = l.hostname\n"
            "    AND sc.vantage = 'internal' AND sc.score IS NOT NULL AND NOT sc.bystander\n"
            "    ORDER BY sc.scanned_at DESC, sc.id DESC LIMIT 1) sc\n"
            "  ORDER BY l.hostname),");
    // Whether a few hosts' certificates are held by an agent serving them,
    // probed host by host (OFFSET 0 keeps the probe) rather than by hashing
    // every serving, as the whole read does.
    rewrite(sql, "s.agent_id::text = COALESCE(c.agent_id::text, c.vesko_id))) AS held_here",
            "s.agent_id::text = COALESCE(c.agent_id::text, c.vesko_id) OFFSET 0)) AS held_here");
    // The pairs' certificates by id (OFFSET 0 keeps the probe), rather than
    // by hashing every certificate with its identity for a scope's pairs.
    rewrite(sql, "FROM candidate_pairs cp JOIN certificates c ON c.id = cp.id",
            "FROM candidate_pairs cp CROSS JOIN LATERAL (SELECT * FROM certificates c"
            " WHERE c.id = cp.id OFFSET 0) c");
    rewrite(sql, vantage::internal_cert_group_sql("hr.hostname"),
            vantage::internal_cert_group_sql("hr.hostname", true));
    // Identities named like a host in scope, and a host's last probe, looked
    // up through their indexes: the whole read sorts every identity by its
    // subject and hashes every scan, the planner taking the scope for far
    // more rows than it holds.
    rewrite(sql, "JOIN cert_identities ci ON lower(ci.subject) = lower(hr.hostname)",
            "CROSS JOIN LATERAL (SELECT ci.identity_key FROM cert_identities ci"
            " WHERE lower(ci.subject) = lower(hr.hostname) OFFSET 0) ci");
    rewrite(sql, "LEFT JOIN scans ps ON ps.id = ia.last_probe_scan_id",
            "LEFT JOIN LATERAL (SELECT ps.vantage FROM scans ps"
            " WHERE ps.id = ia.last_probe_scan_id OFFSET 0) ps ON true");
    const auto with = sql.find("WITH ");
    if (with != std::string::npos)
        sql.insert(with + 5,
                   "manage_scope AS MATERIALIZED (SELECT * FROM hostname_records"
                   " WHERE LOWER(TRIM(hostname)) = ANY($1::text[])),"
                   // A name the index cannot answer for is kept.
                   " manage_named_wildcards AS MATERIALIZED (SELECT w.* FROM manage_scope w"
                   " WHERE w.hostname LIKE '*%' AND (w.hostname ~ '[^A-Za-z0-9._*-]'"
                   " OR EXISTS (SELECT 1 FROM cert_identities ci"
                   " WHERE cert_name_keys(ci.subject, ci.sans) && ARRAY[lower(w.hostname), '\"']"
                   " AND (lower(ci.subject) = lower(w.hostname)"
                   " OR strpos(lower(ci.sans), '\"' || lower(w.hostname) || '\"') > 0)))), ");
    return sql;
}

// A stored time text as an instant, or NULL when it is not one. The year
// 0000 has the form but no instant: one such row would fail every read.
std::string instant(const std::string& column) {
    return "(CASE WHEN " + column + " LIKE '____-__-__T__:__:__%' AND " + column +
           " >= '0001' THEN " + column + "::timestamptz END)";
}

// When an agent's scan stops counting as live.
const std::string scan_stops_live = instant("sc.scanned_at") + " + interval '30 days'";

// The first instant after $1 at which a named host's scans stop being
// live, host by host. A scan time is a ts_text, UTC "+00:00" with a
// fraction of any length or none, whose byte order (the model's database
// collates byte by byte) is its time order, and rounding it to an instant
// keeps that order: its scans are read through the index in time order,
// from a second before the earliest that can count, up to the first that
// counts. The few of a name stored other than canonical are read whole.
std::string scoped_scan_events() {
    const std::string live =
        " AND sc.agent_id IS NOT NULL AND " + scan_stops_live + " > $1::timestamptz";
    return " UNION ALL SELECT 'h:' || n.h, s.at FROM unnest((SELECT hosts FROM tk)::text[]) n(h)"
           " CROSS JOIN LATERAL ((SELECT " +
           scan_stops_live +
           " AS at FROM scans sc WHERE lower(sc.hostname) = n.h AND sc.scanned_at >="
           " to_char(($1::timestamptz - interval '31 days') AT TIME ZONE 'UTC',"
           " 'YYYY-MM-DD\"T\"HH24:MI:SS')" +
           live + " ORDER BY sc.scanned_at LIMIT 1) UNION ALL SELECT " + scan_stops_live +
           " FROM scans sc WHERE sc.hostname <> lower(trim(sc.hostname))"
           " AND lower(trim(sc.hostname)) = n.h" +
           live + ") s";
}

// Every instant at which time alone changes a row, with the token of what
// changes: certificates expire, servings go stale for declarations (twice
// the agent's scan interval), agents' scans stop counting as live (30 days),
// installs stop being recent (7 and 14 days) and deliveries stop being under
// way (an hour). `scoped`: only those of the rows the change tokens of
// parameter $2 name (a row's writes announce these same tokens).
std::string time_events_sql(bool scoped = false) {
    const auto only = [&](const std::string& cond) {
        return scoped ? " AND (" + cond + ")" : std::string();
    };
    // Named hosts by their stored name's index, or, for the few names not
    // stored canonical, by that of their canonical form.
    const auto named = [](const std::string& col) {
        return col + " = ANY((SELECT hosts FROM tk)::text[]) OR (" + col + " <> lower(trim(" + col +
               ")) AND lower(trim(" + col + ")) = ANY((SELECT hosts FROM tk)::text[]))";
    };
    const std::string agents = " = ANY((SELECT agents FROM tk)::uuid[])";
    const std::string renewal =
        named("r.hostname") + " OR r.target_id = ANY((SELECT targets FROM tk)::text[])";
    return "SELECT 'k:' || i.identity_key AS token, " + instant("i.not_after") +
           " AS at FROM cert_identities i WHERE true" +
           only("i.identity_key = ANY((SELECT keys FROM tk)::text[])") +
           " UNION ALL SELECT 'h:' || lower(trim(sv.hostname)), " +
           instant("sv.last_vesko_seen_at") +
           " + make_interval(secs => 2 * COALESCE(a.scan_interval_running_seconds, 21600))"
           " FROM servings sv JOIN agents a ON a.id = sv.agent_id WHERE true" +
           only(named("sv.hostname") + " OR sv.agent_id" + agents) +
           (scoped ? scoped_scan_events()
                   : " UNION ALL SELECT 'h:' || lower(trim(sc.hostname)), " + scan_stops_live +
                         " FROM scans sc WHERE sc.agent_id IS NOT NULL"
                         " AND sc.hostname IS NOT NULL") +
           " UNION ALL SELECT 'h:' || lower(trim(r.hostname)), " + instant("r.installed_at") +
           " + d FROM renewals r,"
           " (VALUES (interval '7 days'), (interval '14 days')) v(d)"
           " WHERE r.hostname IS NOT NULL" +
           only(renewal) + " UNION ALL SELECT 't:' || r.target_id, " + instant("r.installed_at") +
           " + d FROM renewals r,"
           " (VALUES (interval '7 days'), (interval '14 days')) v(d)"
           " WHERE r.target_id IS NOT NULL" +
           only(renewal) + " UNION ALL SELECT 'a:' || c.agent_id::text, " +
           instant("c.created_at") +
           " + interval '3600 seconds' FROM commands c WHERE c.agent_id IS NOT NULL"
           " AND c.status IN ('pending', 'delivered')" +
           only("c.agent_id" + agents);
}

// The change tokens of parameter $2 by kind, for time_events_sql(true).
constexpr const char* kTokenArrays = R"SQL(
WITH tk AS MATERIALIZED (SELECT
  ARRAY(SELECT substr(t, 3) FROM unnest($2::text[]) t WHERE left(t, 2) IN ('h:', 'r:')) AS hosts,
  ARRAY(SELECT substr(t, 3)::uuid FROM unnest($2::text[]) t WHERE left(t, 2) = 'a:'
    AND substr(t, 3) ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$') AS agents,
  ARRAY(SELECT substr(t, 3) FROM unnest($2::text[]) t WHERE left(t, 2) = 't:') AS targets,
  ARRAY(SELECT substr(t, 3) FROM unnest($2::text[]) t WHERE left(t, 2) = 'k:') AS keys)
)SQL";

// The first instant after $1 among `events`, as a canonical time text.
std::string first_after(const std::string& events) {
    return "SELECT to_char(min(at) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00'"
           " FROM (" +
           events + ") e WHERE at > $1::timestamptz";
}

// The names the scans of each id in CTE `ids` (column `id`) were of, by
// the scans' column `column`: one index probe a name (a loose index scan),
// since a target is scanned again and again and its history is not read.
std::string scan_names(const std::string& cte, const std::string& ids, const std::string& column) {
    return cte +
           " AS (WITH RECURSIVE n AS (SELECT i.id, (SELECT min(sc.hostname) FROM scans sc"
           " WHERE sc." +
           column + " = i.id) AS h FROM " + ids +
           " i UNION ALL SELECT n.id, (SELECT min(sc.hostname) FROM scans sc WHERE sc." + column +
           " = n.id AND sc.hostname > n.h) FROM n WHERE n.h IS NOT NULL)"
           " SELECT h FROM n WHERE h IS NOT NULL)";
}

}  // namespace

std::vector<inventory::ManageServiceRow> read_rows(Pool& pool,
                                                   const std::vector<std::string>& hosts) {
    if (hosts.empty()) return {};
    static const std::string sql = scoped_sql();
    return pool.with_conn([&](pqxx::connection& c) {
        pqxx::work tx(c);
        tx.exec("SET LOCAL jit = off");
        // A few hosts, the common case, take the plan made once per
        // connection: planning this statement costs as much as running it.
        auto rows = core::with_context("manage estate rows", [&] {
            return hosts.size() <= kPlannedOnce ? db::cached(tx, sql, ss::text_array(hosts))
                                                : tx.exec_params(sql, ss::text_array(hosts));
        });
        tx.abort();
        return inventory::rows_to_manage_service_rows(rows);
    });
}

std::vector<std::string> all_hosts(Pool& pool) {
    auto rows = core::with_context("manage estate host names", [&] {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            return tx.exec("SELECT hostname FROM hostname_records ORDER BY hostname");
        });
    });
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r[0].as<std::string>());
    return out;
}

void read_rows_between(
    Pool& pool, const std::string& from, const std::optional<std::string>& to, std::size_t batch,
    const std::function<void(std::vector<inventory::ManageServiceRow>&&)>& take) {
    // The scope by a range of names, written into the statement so that the
    // planner estimates it from the table's statistics: a long list of names,
    // or a range of parameters, is taken for a few rows, and the plan made
    // for a few is quadratic in thousands.
    static const auto ranged = [](bool bounded) {
        auto sql = scoped_sql(false);
        const std::string by_names = "WHERE LOWER(TRIM(hostname)) = ANY($1::text[])";
        const std::string final_filter = " WHERE LOWER(TRIM(hr.hostname)) = ANY($1::text[])";
        if (sql.find(by_names) == std::string::npos || sql.find(final_filter) == std::string::npos)
            throw std::logic_error("manage estate: the scoped read changed its form");
        replace_all(
            sql, by_names,
            bounded ? "WHERE hostname >= @FROM@ AND hostname < @TO@" : "WHERE hostname >= @FROM@");
        replace_all(sql, final_filter, "");
        return sql;
    };
    static const std::string bounded = ranged(true), open = ranged(false);
    pool.with_conn([&](pqxx::connection& c) {
        pqxx::work tx(c);
        tx.exec("SET LOCAL jit = off");
        // Planned for the whole result, not for its first rows.
        tx.exec("SET LOCAL cursor_tuple_fraction = 1.0");
        auto sql = to ? bounded : open;
        replace_all(sql, "@FROM@", tx.quote(from));
        if (to) replace_all(sql, "@TO@", tx.quote(*to));
        // Fetched a batch at a time: several slices are read at once, and
        // each whole result held would be the build's peak.
        core::with_context("manage estate rows: open cursor", [&] {
            tx.exec("DECLARE manage_estate_rows NO SCROLL CURSOR FOR " + sql);
        });
        const auto fetch = "FETCH " + std::to_string(batch) + " FROM manage_estate_rows";
        for (;;) {
            const auto rows =
                core::with_context("manage estate rows: fetch", [&] { return tx.exec(fetch); });
            auto out = inventory::rows_to_manage_service_rows(rows);
            const bool last = rows.size() < batch;
            if (!out.empty()) take(std::move(out));
            if (last) break;
        }
        tx.abort();
    });
}

std::vector<inventory::ManageServiceRow> read_rows_between(Pool& pool, const std::string& from,
                                                           const std::optional<std::string>& to) {
    std::vector<inventory::ManageServiceRow> out;
    read_rows_between(pool, from, to, 1024, [&](std::vector<inventory::ManageServiceRow>&& rows) {
        for (auto& r : rows) out.push_back(std::move(r));
    });
    return out;
}

std::vector<std::string> hosts_of_tokens(Pool& pool, const std::vector<std::string>& tokens) {
    static const std::string sql = R"SQL(
WITH tok AS (SELECT left(t, 1) AS kind, substr(t, 3) AS id FROM unnest($1::text[]) t
             WHERE t LIKE '_:%'),
-- As uuids, so that the agents' rows are found through their indexes (a
-- token that is no uuid names no agent).
agent_ids AS (SELECT id::uuid AS id FROM tok WHERE kind = 'a'
  AND id ~ '^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$'),
target_ids AS (SELECT id FROM tok WHERE kind = 't'),
identity_keys AS (
  SELECT id AS identity_key FROM tok WHERE kind = 'k'
  UNION SELECT o.identity_key FROM certificate_observations o JOIN target_ids t ON o.target_id = t.id
  UNION SELECT o.identity_key FROM certificate_observations o
    JOIN agent_ids a ON o.agent_id = a.id),
scan_targets AS (
  SELECT id FROM target_ids
  UNION SELECT o.target_id FROM certificate_observations o
    JOIN identity_keys k ON k.identity_key = o.identity_key WHERE o.target_id IS NOT NULL),
)SQL" + scan_names("target_hosts", "scan_targets", "target_id") +
                                   ", " + scan_names("agent_scan_hosts", "agent_ids", "agent_id") +
                                   R"SQL(,
names AS (
  SELECT id AS name FROM tok WHERE kind IN ('h', 'r')
  UNION SELECT lower(trim(sv.hostname)) FROM servings sv JOIN agent_ids a ON sv.agent_id = a.id
  UNION SELECT lower(trim(d.hostname)) FROM agent_declared_targets d
    JOIN agent_ids a ON d.agent_id = a.id
  UNION SELECT lower(trim(h)) FROM agent_scan_hosts
  UNION SELECT lower(trim(h)) FROM target_hosts
  UNION SELECT lower(trim(r.hostname)) FROM renewals r JOIN target_ids t ON r.target_id = t.id
    WHERE r.hostname IS NOT NULL
  UNION SELECT lower(trim(i.subject)) FROM cert_identities i JOIN identity_keys k USING (identity_key)
  UNION SELECT m[1] FROM cert_identities i JOIN identity_keys k USING (identity_key)
    CROSS JOIN LATERAL regexp_matches(lower(COALESCE(i.sans, '')), '"([^"]*)"', 'g') m
  UNION SELECT lower(trim(hr.hostname)) FROM hostname_records hr
    JOIN tok ON tok.kind = 'p' AND hr.renewal_policy_id::text = tok.id
  UNION SELECT lower(trim(hr.hostname)) FROM hostname_records hr
    JOIN tok ON tok.kind = 'v' AND hr.inventory_asset_id = tok.id)
SELECT name FROM names WHERE name IS NOT NULL AND name <> ''
)SQL";
    if (tokens.empty()) return {};
    auto rows = core::with_context("manage estate hosts of changes", [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec_params(sql, ss::text_array(tokens)); });
    });
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(ss::canonical_hostname(r[0].as<std::string>()));
    return out;
}

std::vector<std::string> time_tokens(Pool& pool, const std::string& from, const std::string& to) {
    static const std::string sql = "SELECT DISTINCT token FROM (" + time_events_sql() +
                                   ") e WHERE at > $1::timestamptz AND at <= $2::timestamptz";
    auto rows = core::with_context("manage estate time changes", [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec_params(sql, from, to); });
    });
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[0].as<std::string>());
    return out;
}

std::optional<std::string> next_time_event(Pool& pool, const std::string& after) {
    static const std::string sql = first_after(time_events_sql());
    auto rows = core::with_context("manage estate next time change", [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec_params(sql, after); });
    });
    return ss::nullable_text(rows[0][0]);
}

std::optional<std::string> next_time_event(Pool& pool, const std::string& after,
                                           const std::vector<std::string>& tokens) {
    static const std::string sql = kTokenArrays + first_after(time_events_sql(true));
    auto rows = core::with_context("manage estate next time change", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return db::cached(tx, sql, after, ss::text_array(tokens));
        });
    });
    return ss::nullable_text(rows[0][0]);
}

void announce_everything(Pool& pool) {
    core::with_context("announce manage estate change", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("SELECT pg_notify($1, $2)", std::string(kChannel),
                           std::string(kEverything));
        });
    });
}

}  // namespace db::manage_estate
