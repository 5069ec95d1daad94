/*
 * Reads and writes the agents table: lookups, liveness reports, the dark-alert marker, enrollment,
 * renames and deletion. Reads that return whole agents select kAgentColumns and pass through
 * row_to_agent. Plain updates run as single autocommit statements, while enrollment, deletion and
 * the changes made with an audit row use a transaction, so their parts are stored together or not
 * at all. Overloads that take a transaction leave the commit to the caller. Errors carry the name
 * of the failing step, except that unique violations on a rename pass through as they are, to be
 * reported as a name conflict.
 */
#include "db/fleet/agents.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/base/ids.hpp"
#include "db/base/row.hpp"
#include "db/base/store_support.hpp"

namespace db::agents {
namespace {

// NULL and a value that does not fit 32 bits both give an empty result, so one odd value does not
// make the whole agent unreadable.
std::optional<std::int32_t> opt_i32(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    try {
        return f.as<std::int32_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> opt_json(const pqxx::field& f) {
    if (f.is_null()) return std::nullopt;
    // The last argument turns parse exceptions off: bad JSON comes back as a discarded value,
    // which is then treated like NULL.
    auto v = nlohmann::json::parse(f.c_str(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

}  // namespace

// Columns are found by name, not position, so the order in kAgentColumns is free and extra
// columns, such as the "n" of record_reports, do no harm. A NULL in id, name, cert_cn or status
// throws.
AgentRow row_to_agent(const pqxx::row& row) {
    AgentRow a{.id = core::AgentId::stored(row["id"].as<std::string>())};
    a.name = row["name"].as<std::string>();
    a.cert_cn = row["cert_cn"].as<std::string>();
    a.cert_fingerprint = opt_text(row["cert_fingerprint"]);
    a.enrolled_at = opt_text(row["enrolled_at"]);
    a.last_seen = opt_text(row["last_seen"]);
    a.status = row["status"].as<std::string>();
    a.enrolled_from_ip = opt_text(row["enrolled_from_ip"]);
    a.last_seen_from_ip = opt_text(row["last_seen_from_ip"]);
    a.reported_hooks = opt_json(row["reported_hooks"]);
    a.scan_interval = opt_text(row["scan_interval"]);
    a.scan_interval_running_seconds = opt_i32(row["scan_interval_running_seconds"]);
    return a;
}

std::string new_id() {
    return core::new_uuid_v4();
}

std::string now_iso() {
    return core::now_iso();
}

bool valid_vesko_name(const std::string& name) {
    // The limit counts bytes. Since the loop below admits ASCII only, bytes and characters are the
    // same for an accepted name.
    if (name.empty() || name.size() > 64) return false;
    // The name becomes a path name on the box: "." and ".." are not names.
    if (name == "." || name == "..") return false;
    // Read as unsigned, the bytes of a non-ASCII letter are 128 or more and match none of the
    // ranges, so such names are refused.
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<AgentRow> get_agent(Pool& pool, const core::AgentId& agent_id) {
    const std::string& id = agent_id.str();
    return core::with_context("get_agent", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<AgentRow> {
            auto r = cached(
                tx, std::string("SELECT ") + kAgentColumns + " FROM agents WHERE id = $1", id);
            if (r.empty()) return std::nullopt;
            return row_to_agent(r[0]);
        });
    });
}

std::optional<core::AgentId> agent_id_by_name(Pool& pool, const std::string& name) {
    return core::with_context("agent_id_by_name", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<core::AgentId> {
            auto r = cached(tx, "SELECT id::text FROM agents WHERE name = $1 LIMIT 1", name);
            if (r.empty()) return std::nullopt;
            return core::AgentId::stored(r[0][0].as<std::string>());
        });
    });
}

// Names without an agent have no entry in the result, so the caller must look up with find rather
// than expect one entry per name.
std::unordered_map<std::string, core::AgentId> agent_ids_by_names(
    Pool& pool, const std::vector<std::string>& names) {
    std::unordered_map<std::string, core::AgentId> out;
    // An empty list is answered without a trip to the database.
    if (names.empty()) return out;
    return core::with_context("agent_id_by_name", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r =
                tx.exec_params("SELECT name, id::text FROM agents WHERE name = ANY($1::text[])",
                               store_support::text_array(names));
            for (const auto& row : r)
                out.emplace(row[0].as<std::string>(),
                            core::AgentId::stored(row[1].as<std::string>()));
            return out;
        });
    });
}

void update_agent_last_seen(Pool& pool, const core::AgentId& agent_id) {
    const std::string& id = agent_id.str();
    core::with_context("update_agent_last_seen", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx, "UPDATE agents SET last_seen = $1 WHERE id = $2", now_iso(), id);
        });
    });
}

// Pairs the two lists by position: the first address belongs to the first fingerprint, and so on.
// The join on the ordinal drops the tail of the longer list. Returns how many agents changed
// address, not how many were named.
std::uint64_t record_connected_from(Pool& pool, const std::vector<std::string>& fingerprints,
                                    const std::vector<std::string>& ips) {
    // One JSON text per list: this libpqxx binds no arrays.
    const auto list = [](const std::vector<std::string>& v) {
        nlohmann::json j = nlohmann::json::array();
        // Bytes that are not valid UTF-8 would make dump() throw, and one bad entry would then
        // lose the whole batch.
        for (const auto& s : v) j.push_back(core::to_valid_utf8(s));
        return j.dump();
    };
    return core::with_context("record_connected_from", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r =
                cached(tx,
                       "UPDATE agents a SET last_seen_from_ip = o.ip"
                       " FROM (SELECT f.value AS fingerprint, i.value AS ip"
                       "  FROM jsonb_array_elements_text($1::jsonb) WITH ORDINALITY f(value, n)"
                       "  JOIN jsonb_array_elements_text($2::jsonb) WITH ORDINALITY i(value, n)"
                       "  USING (n)) o"
                       " WHERE a.cert_fingerprint = o.fingerprint"
                       " AND a.last_seen_from_ip IS DISTINCT FROM o.ip",
                       list(fingerprints), list(ips));
            return static_cast<std::uint64_t>(r.affected_rows());
        });
    });
}

// Stores one report and returns the agent as it stands after the update, or nothing when the id is
// unknown. Text that is not JSON fails the cast to jsonb, and then last_seen is not moved either.
std::optional<AgentRow> record_report(Pool& pool, const core::AgentId& agent_id,
                                      const std::string& hooks_json,
                                      std::optional<std::int32_t> running_seconds) {
    const std::string& id = agent_id.str();
    return core::with_context("record_report", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<AgentRow> {
            // An absent running interval is bound as NULL, and COALESCE then keeps the stored one:
            // an agent that does not report it does not erase it.
            static const std::string sql =
                std::string(
                    "UPDATE agents SET last_seen = $2, reported_hooks = $3::jsonb,"
                    " scan_interval_running_seconds = COALESCE($4::integer,"
                    " scan_interval_running_seconds) WHERE id = $1 RETURNING ") +
                kAgentColumns;
            auto r = cached(tx, sql, id, now_iso(), hooks_json, running_seconds);
            if (r.empty()) return std::nullopt;
            return row_to_agent(r[0]);
        });
    });
}

// The batch form of record_report: one UPDATE for all the reports, with results in the order of
// the input. An entry stays empty when its agent is unknown. PostgreSQL updates a row once per
// statement, so if an agent appears twice, one of its reports is applied and the other's entry
// stays empty.
std::vector<std::optional<AgentRow>> record_reports(Pool& pool,
                                                    const std::vector<const ReportSeen*>& seen) {
    // The three lists are filled in step, one element per report, because unnest joins them again
    // by position.
    std::vector<std::string> ids, hooks;
    std::vector<std::optional<std::string>> running;
    for (const auto* s : seen) {
        ids.push_back(s->agent_id.str());
        hooks.push_back(s->hooks_json);
        running.push_back(s->running_seconds ? std::optional(std::to_string(*s->running_seconds))
                                             : std::nullopt);
    }
    // Built once, on the first call. Each column needs the "a." prefix because the joined list u
    // has an id column too, and a bare "id" would be ambiguous.
    static const std::string sql = [] {
        std::string returning;
        std::string_view cols = kAgentColumns;
        // Splits at commas, so "id, name" becomes ", a.id, a.name". A column expression with a
        // comma of its own would be cut in two. After the last column end is cols.size(), so at
        // becomes one more and the loop stops.
        for (std::size_t at = 0; at <= cols.size();) {
            auto end = cols.find(',', at);
            if (end == std::string_view::npos) end = cols.size();
            auto col = cols.substr(at, end - at);
            while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
            returning += ", a." + std::string(col);
            at = end + 1;
        }
        return "UPDATE agents AS a SET last_seen = $2, reported_hooks = u.hooks::jsonb,"
               " scan_interval_running_seconds = COALESCE(u.running::integer,"
               " a.scan_interval_running_seconds) FROM unnest($1::uuid[], $3::text[], $4::text[])"
               " WITH ORDINALITY AS u(id, hooks, running, n) WHERE a.id = u.id RETURNING u.n" +
               returning;
    }();
    return core::with_context("record_report", [&] {
        // It is a single statement, so one report with unparsable hooks fails the whole batch and
        // no agent in it is updated.
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::optional<AgentRow>> out(seen.size());
            // RETURNING promises no order, so each row is placed by its ordinal n, which counts
            // from 1: the row with n = 3 goes to out[2].
            for (const auto& row :
                 cached(tx, sql, store_support::text_array(ids), now_iso(),
                        store_support::text_array(hooks), store_support::text_array(running)))
                out.at(row["n"].as<std::size_t>() - 1) = row_to_agent(row);
            return out;
        });
    });
}

// The range is that of the integer column: 2147483647 passes and 2147483648 is a bad request.
// Negative and zero values pass, so a caller that needs a positive interval must check that
// itself.
std::int32_t checked_running_seconds(std::int64_t seconds) {
    if (seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max())
        throw core::Error(core::ErrorKind::bad_request,
                          "set_scan_interval_running: seconds out of range");
    return static_cast<std::int32_t>(seconds);
}

void set_scan_interval_running(Pool& pool, const core::AgentId& agent_id, std::int64_t seconds) {
    const std::string& id = agent_id.str();
    // Called for its exception only. It makes the narrowing cast below lossless, and standing
    // outside with_context it reports its own text without a second step name.
    checked_running_seconds(seconds);
    core::with_context("set_scan_interval_running", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx, "UPDATE agents SET scan_interval_running_seconds = $2 WHERE id = $1", id,
                   static_cast<std::int32_t>(seconds));
        });
    });
}

namespace {
// Names are unique: a name another Vesko has is a conflict, not a failure.
// with_context, letting a unique violation through for renaming() to see.
template <class F>
auto passing_unique_violation(const std::string& step, F&& fn) {
    // The order of the handlers matters: unique_violation is also a std::exception, so the general
    // handler would turn it into a plain core::Error and renaming() could no longer recognise it.
    try {
        return fn();
    } catch (const pqxx::unique_violation&) {
        throw;
    } catch (const core::Error& e) {
        throw e.with_context(step);
    } catch (const std::exception& e) {
        throw core::Error(e.what()).with_context(step);
    }
}

template <class F>
void renaming(const std::string& name, F&& fn) {
    // Any unique violation from fn is reported as a taken name, so fn must do nothing else that
    // could break a unique key.
    try {
        fn();
    } catch (const pqxx::unique_violation&) {
        throw core::conflict("another Vesko is already named '" + name + "'");
    }
}
}  // namespace

void rename_agent(Pool& pool, const core::AgentId& agent_id, const std::string& name) {
    const std::string& id = agent_id.str();
    renaming(name, [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // The wrapper replaces with_context here, which would hide the violation from
            // renaming().
            passing_unique_violation("rename_agent", [&] {
                cached(tx, "UPDATE agents SET name = $1 WHERE id = $2", name, id);
            });
        });
    });
}

// The id breaks ties between agents enrolled at the same time, which keeps the order stable from
// call to call.
std::vector<AgentRow> list_agents(Pool& pool) {
    return core::with_context("list_agents", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<AgentRow> out;
            for (const auto& row : cached(tx, std::string("SELECT ") + kAgentColumns +
                                                  " FROM agents ORDER BY enrolled_at ASC, id ASC"))
                out.push_back(row_to_agent(row));
            return out;
        });
    });
}

// Active agents last seen before the cutoff that have not been alerted on yet. After alerting, the
// caller must call mark_dark_alerted, or the next pass returns the same agents. An agent whose
// last_seen is NULL is not returned, as the comparison is then not true.
std::vector<AgentRow> list_newly_dark_agents(Pool& pool, const std::string& cutoff) {
    return core::with_context("list_newly_dark_agents", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<AgentRow> out;
            for (const auto& row :
                 cached(tx,
                        std::string("SELECT ") + kAgentColumns +
                            " FROM agents WHERE status = 'active' AND last_seen < $1"
                            " AND dark_alerted_at IS NULL",
                        cutoff))
                out.push_back(row_to_agent(row));
            return out;
        });
    });
}

void mark_dark_alerted(Pool& pool, const core::AgentId& agent_id) {
    const std::string& id = agent_id.str();
    core::with_context("mark_dark_alerted", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx, "UPDATE agents SET dark_alerted_at = $2 WHERE id = $1", id, now_iso());
        });
    });
}

// Ends the cycle begun by mark_dark_alerted: an agent seen again at or after the cutoff loses its
// marker, so it can be alerted on once more when it next goes silent. With the same cutoff this is
// the exact complement of the "last_seen < cutoff" test above.
void clear_recovered_dark_markers(Pool& pool, const std::string& cutoff) {
    core::with_context("clear_recovered_dark_markers", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx,
                   "UPDATE agents SET dark_alerted_at = NULL WHERE dark_alerted_at IS NOT NULL"
                   " AND last_seen >= $1",
                   cutoff);
        });
    });
}

// Unlike list_newly_dark_agents, this ignores the alert marker, so an agent is returned on each
// call for as long as it stays silent and active.
std::vector<AgentRow> list_stale_agents(Pool& pool, const std::string& cutoff) {
    return core::with_context("list_stale_agents", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<AgentRow> out;
            for (const auto& row :
                 cached(tx,
                        std::string("SELECT ") + kAgentColumns +
                            " FROM agents WHERE status = 'active' AND last_seen < $1",
                        cutoff))
                out.push_back(row_to_agent(row));
            return out;
        });
    });
}

// Runs in the caller's transaction, so the status change can commit or roll back with other
// writes.
void update_agent_status(pqxx::transaction_base& tx, const core::AgentId& agent_id,
                         const std::string& status) {
    const std::string& id = agent_id.str();
    core::with_context("update_agent_status", [&] {
        cached(tx, "UPDATE agents SET status = $1 WHERE id = $2", status, id);
    });
}

void update_agent_status(Pool& pool, const core::AgentId& agent_id, const std::string& status) {
    pool.autocommit([&](pqxx::nontransaction& tx) { update_agent_status(tx, agent_id, status); });
}

void update_identity_status(Pool& pool, const std::string& identity_id, const std::string& status) {
    auto id = parse_kind_id("identity", identity_id);
    core::with_context("update_identity_status", [&] {
        auto now = now_iso();
        // Left empty for 'active', which writes NULL and clears an earlier disabling time. Any
        // other status stamps the time anew, even if the identity was already disabled.
        std::optional<std::string> disabled_at;
        if (status != "active") disabled_at = now;
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx,
                   "UPDATE identities SET status = $1, disabled_at = $2, updated_at = $3 WHERE id "
                   "= $4",
                   status, disabled_at, now, id);
        });
    });
}

// The event type becomes part of the error context, so a failed audit insert names the action it
// belonged to. In the caller's transaction that failure also prevents the action itself from being
// committed.
void insert_vesko_audit(pqxx::transaction_base& tx, const std::string& event_type,
                        const std::string& target_id, const std::string& detail,
                        const std::optional<std::string>& actor) {
    core::with_context(event_type + ": insert audit",
                       [&] { db::audit::insert_audit(tx, event_type, actor, target_id, detail); });
}

void insert_vesko_audit(Pool& pool, const std::string& event_type, const std::string& target_id,
                        const std::string& detail, const std::optional<std::string>& actor) {
    pool.autocommit([&](pqxx::nontransaction& tx) {
        insert_vesko_audit(tx, event_type, target_id, detail, actor);
    });
}

// Removes the agent, its identities and its active bindings, then records it. The order matters,
// and the caller must commit, and must roll back if this throws, since earlier steps have already
// run by then.
void delete_agent_with_audit(pqxx::transaction_base& tx, const core::AgentId& agent_id,
                             const std::string& name, const std::optional<std::string>& actor) {
    const std::string& id = agent_id.str();
    // Its bindings end with it, filed under the agent's id (enrollment) or
    // one of its identities': either would keep its resource in every
    // acceptance policy.
    core::with_context("delete_agent_with_audit: end bindings", [&] {
        // Must run before the identities are deleted, because the subquery finds their bindings
        // through those rows. Bindings are marked revoked rather than deleted, and those not
        // active keep their status and time.
        cached(tx,
               "UPDATE bindings SET status = 'revoked', updated_at = $2 WHERE status = 'active' "
               "AND (identity_id = $1::uuid OR identity_id IN (SELECT id FROM identities WHERE "
               "agent_id = $1::uuid))",
               id, now_iso());
    });
    core::with_context("delete_agent_with_audit: delete identities",
                       [&] { cached(tx, "DELETE FROM identities WHERE agent_id = $1", id); });
    auto deleted = core::with_context("delete_agent_with_audit: delete agent", [&] {
        return cached(tx, "DELETE FROM agents WHERE id = $1", id).affected_rows();
    });
    // Zero rows means the agent is unknown or already gone. Throwing before the audit insert keeps
    // a deletion that did not happen out of the log.
    if (deleted != 1) throw core::not_found("Vesko not found");
    insert_vesko_audit(tx, "vesko_deleted", agent_id, "Vesko '" + name + "' deleted", actor);
}

void delete_agent_with_audit(Pool& pool, const core::AgentId& agent_id, const std::string& name,
                             const std::optional<std::string>& actor) {
    pool.with_conn([&](pqxx::connection& c) {
        // The transaction is held by pointer so that it can be opened inside with_context and
        // outlive it. If a later step throws, destroying it without a commit rolls everything
        // back.
        auto tx = core::with_context("delete_agent_with_audit: begin tx",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        delete_agent_with_audit(*tx, agent_id, name, actor);
        core::with_context("delete_agent_with_audit: commit", [&] { tx->commit(); });
    });
}

namespace {

// One UPDATE of the agent's row and its audit row, committed together.
template <class Value>
void update_with_audit(Pool& pool, const core::AgentId& agent_id, const std::string& step,
                       const std::string& sql, const Value& value, const std::string& event_type,
                       const std::string& detail, const std::optional<std::string>& actor) {
    const std::string& id = agent_id.str();
    pool.with_conn([&](pqxx::connection& c) {
        auto tx = core::with_context(step + ": begin tx",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        // The value is bound as $1 and the agent id as $2, so the statement passed in must number
        // its parameters that way. It must also match at most one row, because a count other than
        // 1 is answered as not found.
        const auto changed = passing_unique_violation(
            step + ": update agent", [&] { return cached(*tx, sql, value, id).affected_rows(); });
        if (changed != 1) throw core::not_found("Vesko not found");
        insert_vesko_audit(*tx, event_type, agent_id, detail, actor);
        core::with_context(step + ": commit", [&] { tx->commit(); });
    });
}

}  // namespace

void rename_agent_with_audit(Pool& pool, const core::AgentId& agent_id, const std::string& name,
                             const std::optional<std::string>& actor) {
    // The violation rises through update_with_audit, whose transaction rolls back on the way, so a
    // refused rename leaves no audit row.
    renaming(name, [&] {
        update_with_audit(pool, agent_id, "rename_agent_with_audit",
                          "UPDATE agents SET name = $1 WHERE id = $2", name, "vesko_renamed",
                          "Vesko renamed to '" + name + "'", actor);
    });
}

void set_scan_interval_with_audit(Pool& pool, const core::AgentId& agent_id,
                                  const std::optional<std::string>& interval,
                                  const std::optional<std::string>& actor) {
    // An empty interval stores NULL, and the audit text then speaks of the default instead of a
    // value.
    update_with_audit(pool, agent_id, "set_scan_interval_with_audit",
                      "UPDATE agents SET scan_interval = $1 WHERE id = $2", interval,
                      "vesko_scan_interval_changed",
                      interval ? "Scan interval set to " + *interval
                               : std::string("Scan interval set to the 6h default"),
                      actor);
}

// The column is lowered in the query and the argument normalised in code, so letter case does not
// matter. Of several matches the latest enrolled is returned. The error context names insert_agent
// whoever the caller is.
std::optional<core::AgentId> find_agent_by_cert_cn(pqxx::transaction_base& tx,
                                                   const std::string& name) {
    auto rows = core::with_context("insert_agent: check existing", [&] {
        return cached(tx,
                      "SELECT id::text FROM agents WHERE lower(cert_cn) = $1 ORDER BY enrolled_at "
                      "DESC LIMIT 1",
                      core::normalize_hostname(name));
    });
    if (rows.empty()) return std::nullopt;
    return core::AgentId::stored(rows[0][0].as<std::string>());
}

std::optional<core::AgentId> find_agent_by_cert_cn(Pool& pool, const std::string& name) {
    return pool.autocommit(
        [&](pqxx::nontransaction& tx) { return find_agent_by_cert_cn(tx, name); });
}

std::string name_taken_message(const std::string& name) {
    return "another Vesko is already named '" + name +
           "' - rename that Vesko before enrolling a host of that name";
}

// Creates the agent under a fresh id and runs the caller's extra writes in the same transaction.
// The id is returned only after the commit. A host already enrolled and a name already taken give
// two different conflicts.
core::AgentId insert_agent(Pool& pool, const std::string& name,
                           const std::function<void(pqxx::transaction_base&)>& with) {
    const std::string now = now_iso();
    const std::string id = new_id();
    pool.with_conn([&](pqxx::connection& c) {
        auto tx = core::with_context("insert_agent: begin tx",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        // The lock must come before the check below. Two enrollments of one host would otherwise
        // both find nothing and both insert; now the second waits until the first transaction
        // ends, then sees its row. The lock is released with the transaction, and a hash shared by
        // two names only makes them wait for each other.
        core::with_context("insert_agent: lock certificate CN", [&] {
            tx->exec_params("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                            core::normalize_hostname(name));
        });
        if (find_agent_by_cert_cn(*tx, name)) throw core::conflict(kHostEnrolledMessage);
        try {
            // The name also serves as the certificate CN, and one timestamp fills both enrolled_at
            // and last_seen, so a new agent does not start out as dark.
            tx->exec_params(
                "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
                "($1::uuid, $2, $3, $3, 'active', $2)",
                id, name, now);
        } catch (const pqxx::unique_violation&) {
            // The only unique key a fresh id can meet: the name.
            throw core::conflict(name_taken_message(name));
        } catch (const std::exception& e) {
            throw core::Error(e.what()).with_context("insert_agent");
        }
        // An exception from the callback leaves before the commit, so the agent row goes too and
        // the host can enroll again. An empty function is skipped.
        if (with) with(*tx);
        core::with_context("insert_agent: commit enrollment", [&] { tx->commit(); });
    });
    return core::AgentId::stored(id);
}

// Writes all five columns every time: an argument left empty stores NULL over the old value,
// unlike the running interval in record_report. A caller that changes one of them must pass the
// current values of the rest.
void update_agent_placement(Pool& pool, const core::AgentId& agent_id,
                            const std::optional<std::string>& segment,
                            const std::optional<std::string>& location,
                            const std::optional<std::string>& labels,
                            const std::optional<std::string>& enrolled_from_ip,
                            const std::optional<std::string>& cert_fingerprint) {
    const std::string& id = agent_id.str();
    core::with_context("update_agent_placement", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            cached(tx,
                   "UPDATE agents SET segment = $2, location = $3, labels = $4, enrolled_from_ip = "
                   "$5, "
                   "cert_fingerprint = $6 WHERE id = $1",
                   id, segment, location, labels, enrolled_from_ip, cert_fingerprint);
        });
    });
}

}  // namespace db::agents
