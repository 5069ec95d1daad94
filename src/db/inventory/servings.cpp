/*
 * Each function here builds one parameterised statement, runs it through `cached` inside
 * core::with_context, and turns any rows into values. Functions that take a host name put it in
 * canonical form first, because the statements match the hostname column by plain equality. The
 * two upserts take an Exec and so can join a caller's batch, while the rest run in autocommit on
 * the pool. The two "freshest" lookups have no SQL of their own: they pick from the lists, so
 * holder_order decides their answer.
 */
#include "db/inventory/servings.hpp"

#include "core/error.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/base/ids.hpp"
#include "db/base/store_support.hpp"

namespace db::servings {

namespace ss = db::store_support;

std::string canonical_hostname(std::string_view text) {
    return ss::canonical_hostname(text);
}

// Builds the kColumns list with an alias on each name: "s" gives "s.id, s.hostname, ...". The
// joins with agents need this, since that table has an id too and a bare name would be ambiguous.
// Keep the names in step with kColumns and with what from_row reads.
std::string cols_qualified(std::string_view alias) {
    static const char* cols[] = {"id",
                                 "hostname",
                                 "port",
                                 "agent_id",
                                 "agent_status",
                                 "last_vesko_seen_at",
                                 "last_command_status",
                                 "coverage_scope",
                                 "delivery_mode",
                                 "created_at",
                                 "updated_at"};
    std::string out;
    for (const char* c : cols) {
        if (!out.empty()) out += ", ";
        out += alias;
        out += '.';
        out += c;
    }
    return out;
}

// Returns only the sort terms; the caller writes ORDER BY. PostgreSQL sorts true above false, so
// DESC puts the agents with a grant first. The closing id term settles equal created_at values, so
// the order does not change between calls. The alias becomes SQL text, so pass a fixed table name
// or alias.
std::string holder_order(std::string_view alias) {
    const std::string a(alias);
    return "serves_by_record(" + a + ".hostname, " + a + ".agent_id) DESC, " + a + ".created_at, " +
           a + ".id";
}

// Fields are found by column name, so the select order is free but each name must be present. Only
// the four nullable_text columns may be null; a null agent_id would throw, which is why the
// queries that feed this function leave out servings without an agent.
Serving from_row(const pqxx::row& row) {
    Serving s;
    s.id = row["id"].as<std::string>();
    s.hostname = row["hostname"].as<std::string>();
    s.port = row["port"].as<std::int32_t>();
    s.agent_id = row["agent_id"].as<std::string>();
    s.agent_status = row["agent_status"].as<std::string>();
    s.last_vesko_seen_at = ss::nullable_text(row["last_vesko_seen_at"]);
    s.last_command_status = ss::nullable_text(row["last_command_status"]);
    s.coverage_scope = ss::nullable_text(row["coverage_scope"]);
    s.delivery_mode = ss::nullable_text(row["delivery_mode"]);
    s.created_at = row["created_at"].as<std::string>();
    s.updated_at = row["updated_at"].as<std::string>();
    return s;
}

Serving upsert_from_scan(Exec ex, std::string_view hostname, std::int32_t port,
                         const std::string& agent_id, const std::string& last_seen_at) {
    // A missing record makes the insert below fail on its reference.
    best_effort(ex, [&] { hostname_records::ensure(ex, hostname, "scan"); });
    // The host name is passed on as given, because the callee brings it into canonical form
    // itself.
    return upsert_for_record(ex, hostname, port, agent_id, last_seen_at);
}

// A repeated sighting of the same host name, port and agent updates the existing row: its id and
// created_at stay, as do its delivery mode, coverage scope and last command status. Failures carry
// the context "upsert_from_scan" whichever of the two upserts was called.
Serving upsert_for_record(Exec ex, std::string_view hostname, std::int32_t port,
                          const std::string& agent_id, const std::string& last_seen_at) {
    auto host = canonical_hostname(hostname);
    // This id is used only when a row is inserted. On a conflict it is dropped and RETURNING gives
    // the id already stored.
    auto id = ss::new_uuid();
    auto now = ss::now_iso();
    return core::with_context("upsert_from_scan", [&] {
        // Checked before any statement runs: 0 and 65536 are refused, 1 and 65535 pass.
        if (port < 1 || port > 65535)
            throw core::bad_request("serving port " + std::to_string(port) +
                                    " is outside 1..65535");
        return ex.run([&](pqxx::transaction_base& tx) {
            auto r = cached(
                tx,
                std::string("INSERT INTO servings (id, hostname, port, agent_id, agent_status,"
                            " last_vesko_seen_at, created_at, updated_at)"
                            " VALUES ($1, $2, $3, $4::uuid, 'healthy', $5, $6, $6)"
                            " ON CONFLICT (hostname, port, agent_id) DO UPDATE SET"
                            " agent_status = 'healthy',"
                            " last_vesko_seen_at = EXCLUDED.last_vesko_seen_at,"
                            " updated_at = EXCLUDED.updated_at RETURNING ") +
                    kColumns,
                id, host, port, agent_id, last_seen_at, now);
            // DO UPDATE makes RETURNING yield a row on both the insert and the conflict path, so
            // at(0) always has one to read.
            return from_row(r.at(0));
        });
    });
}

// Includes servings whose agent is not active; use list_live_for_hostname where that matters. An
// unknown host name gives an empty list.
std::vector<Serving> list_for_hostname(Pool& pool, std::string_view hostname) {
    auto host = canonical_hostname(hostname);
    return core::with_context("list_for_hostname", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(tx,
                            std::string("SELECT ") + kColumns +
                                " FROM servings WHERE hostname = $1 AND agent_id IS NOT NULL"
                                " ORDER BY " + holder_order("servings"),
                            host);
            std::vector<Serving> out;
            for (const auto& row : r) out.push_back(from_row(row));
            return out;
        });
    });
}

// The inner join also drops servings without an agent, so no separate null test on agent_id is
// needed.
std::vector<Serving> list_live_for_hostname(Pool& pool, std::string_view hostname) {
    auto host = canonical_hostname(hostname);
    return core::with_context("list_live_for_hostname", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(tx,
                            "SELECT " + cols_qualified("s") +
                                " FROM servings s JOIN agents a ON a.id = s.agent_id"
                                " WHERE s.hostname = $1 AND a.status = 'active'"
                                " ORDER BY " + holder_order("s"),
                            host);
            std::vector<Serving> out;
            for (const auto& row : r) out.push_back(from_row(row));
            return out;
        });
    });
}

// The filter makes the first term of holder_order true for each row left, so the order here comes
// down to created_at and then id.
std::vector<Serving> list_live_holders_for_hostname(Pool& pool, std::string_view hostname) {
    auto host = canonical_hostname(hostname);
    return core::with_context("list_live_holders_for_hostname", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = cached(tx,
                            "SELECT " + cols_qualified("s") +
                                " FROM servings s JOIN agents a ON a.id = s.agent_id"
                                " WHERE s.hostname = $1 AND a.status = 'active'"
                                " AND serves_by_record(s.hostname, s.agent_id)"
                                " ORDER BY " +
                                holder_order("s"),
                            host);
            std::vector<Serving> out;
            for (const auto& row : r) out.push_back(from_row(row));
            return out;
        });
    });
}

// There is no test on agent_id, so this can be true while list_for_hostname returns nothing.
// EXISTS yields exactly one row, hence no check for an empty result.
bool has_any_serving(Pool& pool, std::string_view hostname) {
    auto host = canonical_hostname(hostname);
    return core::with_context("has_any_serving", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return cached(tx, "SELECT EXISTS (SELECT 1 FROM servings WHERE hostname = $1)", host)
                .at(0)[0]
                .as<bool>();
        });
    });
}

// The pick follows holder_order, not last_vesko_seen_at: an older serving backed by a grant wins
// over one seen a moment ago without a grant.
std::optional<Serving> freshest_live_for_hostname(Pool& pool, std::string_view hostname) {
    auto live = list_live_for_hostname(pool, hostname);
    if (live.empty()) return std::nullopt;
    return live.front();
}

// Takes the first serving on that port in holder order, active agent or not. With rows for 443,
// 8443 and 8443 again, asking for 8443 returns the second.
std::optional<Serving> get_freshest_for_hostname_port(Pool& pool, std::string_view hostname,
                                                      std::int32_t port) {
    for (auto& s : list_for_hostname(pool, hostname))
        if (s.port == port) return s;
    return std::nullopt;
}

// The null test is part of the UPDATE, so there is no gap between reading and writing in which
// another mode could be overwritten. A stored empty string counts as set and is left alone.
std::uint64_t set_delivery_mode_for_hostname_if_unset(Pool& pool, std::string_view hostname,
                                                      const std::string& mode) {
    auto host = canonical_hostname(hostname);
    return core::with_context("set_delivery_mode_for_hostname_if_unset", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r =
                cached(tx,
                       "UPDATE servings SET delivery_mode = $2, updated_at = $3"
                       " WHERE hostname = $1 AND agent_id IS NOT NULL AND delivery_mode IS NULL",
                       host, mode, ss::now_iso());
            return static_cast<std::uint64_t>(r.affected_rows());
        });
    });
}

// None is bound as SQL null, which makes the rows eligible again for the two functions that fill
// unset modes. updated_at moves even when the mode stays the same.
void set_delivery_mode_for_hostname(Pool& pool, std::string_view hostname,
                                    const std::optional<std::string>& mode) {
    auto host = canonical_hostname(hostname);
    core::with_context("set_delivery_mode_for_hostname", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx,
                   "UPDATE servings SET delivery_mode = $2, updated_at = $3"
                   " WHERE hostname = $1 AND agent_id IS NOT NULL",
                   host, mode, ss::now_iso());
        });
    });
}

// A row that exists but has no agent is also reported as none, since from_row could not read it.
std::optional<Serving> get_by_id(Pool& pool, const std::string& id) {
    return core::with_context("get_by_id", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<Serving> {
            auto r = cached(tx,
                            std::string("SELECT ") + kColumns +
                                " FROM servings WHERE id = $1 AND agent_id IS NOT NULL",
                            id);
            if (r.empty()) return std::nullopt;
            return from_row(r[0]);
        });
    });
}

// The joins leave a serving untouched when its host name has no record or the record has no
// profile. A null fleet_state counts as not managed. Rows skipped for a null or empty profile mode
// stay unset, so a later run can still fill them. updated_at is not changed here.
std::uint64_t sync_unset_delivery_from_profiles(Pool& pool) {
    return core::with_context("sync_unset_delivery_from_profiles", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return static_cast<std::uint64_t>(
                cached(tx,
                       "UPDATE servings s SET delivery_mode = p.delivery_mode"
                       " FROM hostname_records h JOIN renewal_profiles p"
                       " ON p.id = h.renewal_policy_id"
                       " WHERE s.delivery_mode IS NULL AND h.hostname = s.hostname"
                       " AND h.fleet_state IS NOT NULL AND h.fleet_state <> 'fleet_unmanaged'"
                       " AND p.delivery_mode IS NOT NULL AND p.delivery_mode <> ''")
                    .affected_rows());
        });
    });
}

// An agent without servings is missing from the map rather than present with zero, so look it up
// with find and treat absence as zero.
std::unordered_map<std::string, std::int64_t> count_by_agent(Pool& pool) {
    return core::with_context("count_servings_by_agent", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::unordered_map<std::string, std::int64_t> out;
            for (const auto& row : cached(tx,
                                          "SELECT agent_id::text AS agent_id, COUNT(*) AS count"
                                          " FROM servings WHERE agent_id IS NOT NULL"
                                          " GROUP BY agent_id"))
                out.emplace(row["agent_id"].as<std::string>(), row["count"].as<std::int64_t>());
            return out;
        });
    });
}

std::vector<std::pair<std::string, std::int32_t>> list_agent_endpoints(
    Pool& pool, const std::string& agent_id) {
    // The id is parsed before the statement is started, and the parsed value is what gets bound.
    const auto id = parse_kind_id("agent", agent_id);
    return core::with_context("list_agent_endpoints", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::pair<std::string, std::int32_t>> out;
            for (const auto& row : cached(tx,
                                          "SELECT hostname, port FROM servings WHERE agent_id = $1"
                                          " ORDER BY hostname, port",
                                          id))
                out.emplace_back(row[0].as<std::string>(), row[1].as<std::int32_t>());
            return out;
        });
    });
}

}  // namespace db::servings
