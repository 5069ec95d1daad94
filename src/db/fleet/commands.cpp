/*
 * Queues commands for agents in PostgreSQL and uses the WHERE clause of an UPDATE as the guard on
 * a status change, so racing callers are settled by the database and not by locks here. A command
 * enters through insert_command, is offered by list_pending_commands, turns delivered, and then
 * ends through the shared finish helper or the expiry sweep. The state shared with servings is the
 * text last_command_status, whose tail "_queued:" plus the command id ties a serving to its
 * command; the code that ends a command looks for that tail. The remaining functions answer
 * questions from stored payloads and results, which are JSON texts read leniently.
 */
#include "db/fleet/commands.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/base/ids.hpp"
#include "db/base/row.hpp"
#include "db/base/store_support.hpp"
#include "vesko/v1.hpp"

namespace db::commands {
namespace {

// The live row of this command: pending or delivered and not yet expired.
// A row whose expiry has passed is ended first (as the lifecycle sweep would
// end it, markers included), so that it is never sent again under its old id.
std::optional<std::string> find_open(pqxx::transaction_base& tx, const std::string& agent,
                                     const std::string& command, const std::string& hash,
                                     const std::string& now) {
    // Both updates form one statement because insert_command runs this without a surrounding
    // transaction: the row and its marker change together or not at all. The marker must end in
    // this very id, and the escaped underscore matches only itself. For id X, "deploy_queued:X"
    // becomes "deploy_expired:X".
    tx.exec_params(
        "WITH ended AS (UPDATE commands SET status = 'expired' WHERE agent_id = $1 AND command = "
        "$2 AND payload_hash = $3 AND status IN ('pending', 'delivered') AND expires_at <= $4 "
        "RETURNING id::text AS id) UPDATE servings s SET last_command_status = "
        "regexp_replace(s.last_command_status, '_queued:', '_expired:'), updated_at = $4 FROM "
        "ended e WHERE s.last_command_status LIKE '%\\_queued:' || e.id",
        agent, command, hash, now);
    // No expiry test is needed here, since the statement above has just ended the matching rows
    // whose time was up. It must therefore run first.
    auto r = tx.exec_params(
        "SELECT id FROM commands WHERE agent_id = $1 AND command = $2 AND payload_hash = $3 AND "
        "status IN ('pending', 'delivered') LIMIT 1",
        agent, command, hash);
    if (r.empty()) return std::nullopt;
    return r[0][0].as<std::string>();
}

// Completion and failure: the row and its markers in one transaction.
// Returns whether the row changed; with `only_open` a row that is no longer
// pending or delivered is left alone (and so are its markers).
bool finish(Pool& pool, const char* op, const core::CommandId& command_id, const char* status,
            const char* marker, const std::optional<std::string>& result, bool only_open,
            bool settle_serving = true, bool only_pending = false) {
    const std::string& id = command_id.str();
    const auto now = now_iso();
    const std::string name(op);
    return pool.with_conn([&](pqxx::connection& c) {
        auto tx = core::with_context(name + ": begin transaction",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        // The transaction is held by pointer so that it outlives the lambda that opens it. Leaving
        // early or by an exception destroys it uncommitted, which rolls back whatever was done.
        const auto changed = core::with_context(name, [&] {
            // The status test sits in the UPDATE itself, so a check and a change cannot be
            // separated by another caller. only_pending takes precedence over only_open; with
            // neither, the id alone decides and an already final row is overwritten, completed_at
            // and result included.
            return tx
                ->exec_params(std::string("UPDATE commands SET status = $1, completed_at = $2, "
                                          "result = $3 WHERE id = $4") +
                                  (only_pending ? " AND status = 'pending'"
                                   : only_open  ? " AND status IN ('pending', 'delivered')"
                                                : ""),
                              std::string(status), now, result, id)
                .affected_rows();
        });
        // Zero rows means an unknown id or a status the guard excludes. Returning before the
        // marker rewrite keeps the loser of a race from relabelling a serving that the winner has
        // already settled.
        if (changed == 0) return false;
        if (settle_serving)
            core::with_context(name + ": serving last_command_status rewrite", [&] {
                // Only a marker still reading "_queued:" is rewritten. If a command expired first
                // and is completed later without a guard, its row turns completed while the
                // serving keeps "_expired:". The marker is used as a regexp replacement text,
                // where a backslash would be special, so markers must not contain one.
                tx->exec_params(
                    "UPDATE servings SET last_command_status = regexp_replace(last_command_status, "
                    "'_queued:', $3), updated_at = $2 WHERE last_command_status LIKE "
                    "'%\\_queued:' || $1",
                    id, now, std::string(marker));
            });
        core::with_context(name + ": commit transaction", [&] { tx->commit(); });
        return true;
    });
}

}  // namespace

// Fields are read by column name, so the order of kCommandColumns is free but a query must select
// all of those names. The columns read with opt_text may be NULL; a NULL in one of the others
// makes as<std::string>() throw.
CommandRow row_to_command(const pqxx::row& row) {
    CommandRow c{.agent_id = core::AgentId::stored(row["agent_id"].as<std::string>())};
    c.id = row["id"].as<std::string>();
    c.command = row["command"].as<std::string>();
    c.payload = row["payload"].as<std::string>();
    c.payload_hash = opt_text(row["payload_hash"]);
    c.status = row["status"].as<std::string>();
    c.created_at = row["created_at"].as<std::string>();
    c.delivered_at = opt_text(row["delivered_at"]);
    c.completed_at = opt_text(row["completed_at"]);
    c.expires_at = opt_text(row["expires_at"]);
    c.result = opt_text(row["result"]);
    return c;
}

// expire_stale_commands takes the last 36 characters of a marker as the command id and accepts
// only lower-case hyphenated hex. Ids in another form would still be stored in markers but be
// passed over by that sweep.
std::string new_id() {
    return core::new_uuid_v4();
}

std::string now_iso() {
    return core::now_iso();
}

std::string insert_command(Pool& pool, const core::AgentId& agent_id, const std::string& command,
                           const std::string& payload) {
    const std::string& agent = agent_id.str();
    // The hash covers the exact bytes of the payload. Two JSON texts with the same content but
    // another key order or spacing hash differently and count as two commands.
    const auto hash = core::hex_encode(crypto::sha256(crypto::view(payload)));
    const auto created_at = now_iso();
    // With a lifetime of 3600 seconds, a command stored at 10:00:00 runs out at 11:00:00. Expiry
    // tests use <= now and the listings use > now, so at that very instant it is already expired
    // and no longer listed.
    const auto expires_at = core::format_iso(std::chrono::system_clock::now() +
                                             std::chrono::seconds(kCommandLifetimeSeconds));
    // Autocommit matters here: inside a transaction the failed INSERT would abort everything after
    // it, and the second lookup in the handler could not run. The price is that another caller can
    // slip in between the lookup and the INSERT, which the unique_violation branch absorbs.
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        auto open = core::with_context("insert_command dedup check", [&] {
            return find_open(tx, agent, command, hash, created_at);
        });
        if (open) return *open;
        const auto id = new_id();
        try {
            tx.exec_params(
                "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, "
                "created_at, expires_at) VALUES ($1, $2, $3, $4, $5, 'pending', $6, $7)",
                id, agent, command, payload, hash, created_at, expires_at);
        } catch (const pqxx::unique_violation& e) {
            // A concurrent dispatch of the same command stored it first: that
            // open row is the command.
            auto winner = core::with_context("insert_command dedup check", [&] {
                return find_open(tx, agent, command, hash, created_at);
            });
            // The winner may be missing when its row was ended in the meantime or when the
            // violation came from something other than an open duplicate. Then the original error
            // is reported instead of an id that stands for no open command.
            if (winner) return *winner;
            throw core::Error(e.what()).with_context("insert_command");
        } catch (const std::exception& e) {
            throw core::Error(e.what()).with_context("insert_command");
        }
        return id;
    });
}

// Finds the row in whatever status it is, expired ones included; an unknown id gives nullopt, not
// an error.
std::optional<CommandRow> get_command(Pool& pool, const core::CommandId& command_id) {
    const std::string& id = command_id.str();
    return core::with_context("get_command", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<CommandRow> {
            auto r = tx.exec_params(
                std::string("SELECT ") + kCommandColumns + " FROM commands WHERE id = $1", id);
            if (r.empty()) return std::nullopt;
            return row_to_command(r[0]);
        });
    });
}

// Of two callers that deliver the same command, the UPDATE lets one move the row and the other
// gets false. The serving's "_queued:" marker is left as it is, because a delivered command is
// still open.
bool mark_command_delivered(Pool& pool, const core::CommandId& command_id) {
    const std::string& id = command_id.str();
    const auto now = now_iso();
    return core::with_context("mark_command_delivered", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(
                         "UPDATE commands SET status = 'delivered', delivered_at = $1 "
                         "WHERE id = $2 AND status = 'pending'",
                         now, id)
                       .affected_rows() == 1;
        });
    });
}

// The outcome of finish is dropped, so an unknown id passes silently. Callers that must know
// whether they ended the command use the _if_open form.
void mark_command_completed(Pool& pool, const core::CommandId& command_id,
                            const std::optional<std::string>& result) {
    finish(pool, "mark_command_completed", command_id, "completed", "_completed:", result, false);
}

// Reports errors under the same context name as the unguarded form. With settle_serving false the
// marker outlives the command, and the expiry sweep will not touch it either, since that sweep
// relabels only markers of commands whose status is expired.
bool mark_command_completed_if_open(Pool& pool, const core::CommandId& command_id,
                                    const std::optional<std::string>& result, bool settle_serving) {
    return finish(pool, "mark_command_completed", command_id, "completed", "_completed:", result,
                  true, settle_serving);
}

void mark_command_failed(Pool& pool, const core::CommandId& command_id, const std::string& result) {
    finish(pool, "mark_command_failed", command_id, "failed", "_failed:", result, false);
}

bool mark_command_failed_if_open(Pool& pool, const core::CommandId& command_id,
                                 const std::string& result) {
    return finish(pool, "mark_command_failed", command_id, "failed", "_failed:", result, true);
}

// Unlike the sweep, which changes only the status, this also stores completed_at and the result.
// The last argument narrows the guard to pending, so a command that was delivered in the meantime
// stays open.
bool mark_command_expired_if_pending(Pool& pool, const core::CommandId& command_id,
                                     const std::string& result) {
    return finish(pool, "mark_command_expired", command_id, "expired", "_expired:", result, true,
                  true, true);
}

// Ends overdue commands and then relabels servings in one transaction. The list is handed out only
// after the commit, so a caller never acts on an expiry that was rolled back. The agent's name
// comes from a subquery and is empty when no agent row matches.
std::vector<ExpiredCommand> expire_stale_commands(Pool& pool) {
    const auto now = now_iso();
    return pool.with_conn([&](pqxx::connection& c) {
        auto tx = core::with_context("expire_stale_commands: begin transaction",
                                     [&] { return std::make_unique<pqxx::work>(c); });
        std::vector<ExpiredCommand> out;
        core::with_context("expire_stale_commands", [&] {
            for (const auto& row : tx->exec_params(
                     "UPDATE commands SET status = 'expired' WHERE status IN ('pending', "
                     "'delivered') AND expires_at <= $1 RETURNING agent_id::text, (SELECT name "
                     "FROM agents a WHERE a.id = commands.agent_id), command, delivered_at, "
                     "payload",
                     now))
                out.push_back({row[0].as<std::string>(), opt_text(row[1]), row[2].as<std::string>(),
                               opt_text(row[3]), row[4].as<std::string>()});
        });
        // The id after "_queued:" is looked up by key: the servings that still
        // carry a queued marker are few, the ended commands many.
        core::with_context("expire_stale_commands: serving last_command_status rewrite", [&] {
            // The marker is "_queued:" (8 characters) plus a 36-character id, hence the cut at 44.
            // The materialized step filters by shape first, so the cast to uuid sees only
            // well-formed ids and one odd text cannot fail the whole sweep. Being a separate
            // statement, it sees the rows expired just above, and it also catches markers left by
            // commands that expired earlier.
            tx->exec_params(
                "WITH queued AS MATERIALIZED ("
                "  SELECT id, right(last_command_status, 36) AS command_id FROM servings"
                "  WHERE last_command_status LIKE '%\\_queued:%'"
                "    AND left(right(last_command_status, 44), 8) = '_queued:'"
                "    AND right(last_command_status, 36) ~ "
                "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'"
                ") UPDATE servings s SET last_command_status = "
                "regexp_replace(s.last_command_status, '_queued:', '_expired:'), updated_at = $1 "
                "FROM queued q JOIN commands c ON c.id = q.command_id::uuid "
                "WHERE s.id = q.id AND c.status = 'expired'",
                now);
        });
        core::with_context("expire_stale_commands: commit transaction", [&] { tx->commit(); });
        return out;
    });
}

// Delivered commands are included, so one that was sent but never finished is offered again until
// it runs out. Overdue rows are only filtered out here, not ended.
std::vector<CommandRow> list_pending_commands(Pool& pool, const core::AgentId& agent_id) {
    const std::string& agent = agent_id.str();
    const auto now = now_iso();
    return core::with_context("list_pending_commands", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<CommandRow> out;
            for (const auto& row :
                 tx.exec_params(std::string("SELECT ") + kCommandColumns +
                                    " FROM commands WHERE agent_id = $1 AND status IN ('pending', "
                                    "'delivered') AND expires_at > $2 ORDER BY created_at ASC",
                                agent, now))
                out.push_back(row_to_command(row));
            return out;
        });
    });
}

// Looks at pending rows only, so an agent whose open commands are all delivered is absent here
// although list_pending_commands would still return them.
std::vector<std::string> agents_with_pending_commands(Pool& pool) {
    const auto now = now_iso();
    return core::with_context("agents_with_pending_commands", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::string> out;
            // Commands live an hour: the expiry index keeps this to that hour.
            for (const auto& row : tx.exec_params(
                     "SELECT DISTINCT agent_id::text FROM commands WHERE expires_at > $1 AND "
                     "status = 'pending'",
                     now))
                out.push_back(row[0].as<std::string>());
            return out;
        });
    });
}

std::vector<CommandRow> list_recent_commands(Pool& pool, const core::AgentId& agent_id,
                                             std::int64_t limit) {
    const std::string& agent = agent_id.str();
    return core::with_context("list_recent_commands", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<CommandRow> out;
            // The id breaks ties between equal created_at values, so the cut made by LIMIT falls
            // in the same place on repeated reads.
            for (const auto& row : cached(tx,
                                          std::string("SELECT ") + kCommandColumns +
                                              " FROM commands WHERE agent_id = $1"
                                              " ORDER BY created_at DESC, id DESC LIMIT $2",
                                          agent, limit))
                out.push_back(row_to_command(row));
            return out;
        });
    });
}

// SQL picks up to 50 of the latest completed adoptions for the domain and the C++ reader judges
// their results, because a result need not be valid JSON. The payload is cast to jsonb in the
// query, so a malformed adopt_key payload fails the lookup with an error. " Example.COM " is
// compared as "example.com".
bool adopt_key_proved_managed_key(Pool& pool, const core::AgentId& agent_id,
                                  const std::string& primary_domain) {
    const std::string& agent = agent_id.str();
    const auto domain = core::to_lower(core::trim(primary_domain));
    auto results = core::with_context("adopt_key_proved_managed_key", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<std::string> out;
            for (const auto& row : tx.exec_params(
                     "SELECT result FROM commands WHERE agent_id = $1 AND command = 'adopt_key' "
                     "AND status = 'completed' AND result IS NOT NULL AND "
                     "LOWER(payload::jsonb->>'primary_domain') = $2 ORDER BY completed_at DESC "
                     "NULLS LAST, created_at DESC LIMIT 50",
                     agent, domain))
                out.push_back(row[0].as<std::string>());
            return out;
        });
    });
    // One proving result is enough, even when a newer one in the list proves nothing.
    for (const auto& r : results)
        if (key_adoption_proves_managed_key(r)) return true;
    return false;
}

namespace {

// Runs a query that must take the agent as $1 and one further value, text or array, as $2. Only
// the presence of a row counts, hence the SELECT 1 with LIMIT 1 in its callers.
bool exists(Pool& pool, const char* context, const std::string& sql, const std::string& agent,
            const auto& arg) {
    return core::with_context(context, [&] {
        return pool.autocommit(
            [&](pqxx::nontransaction& tx) { return !cached(tx, sql, agent, arg).empty(); });
    });
}

}  // namespace

// Goes by status alone: an adoption past its expires_at still counts as in flight until something
// marks it expired.
bool adopt_key_in_flight(Pool& pool, const core::AgentId& agent_id,
                         const std::string& primary_domain) {
    return exists(pool, "adopt_key_in_flight",
                  "SELECT 1 FROM commands WHERE agent_id = $1::uuid AND command = 'adopt_key'"
                  " AND status IN ('pending', 'delivered')"
                  " AND lower(payload::jsonb->>'primary_domain') = $2 LIMIT 1",
                  agent_id.str(), core::to_lower(core::trim(primary_domain)));
}

// The window is measured by the database's clock, whereas created_at was written from this
// process's clock, so a difference between the two shifts the hour. A command exactly 3600 seconds
// old no longer counts.
bool recent_adopt_key_exists(Pool& pool, const core::AgentId& agent_id,
                             const std::string& primary_domain) {
    return exists(pool, "recent_adopt_key_exists",
                  "SELECT 1 FROM commands WHERE agent_id = $1::uuid AND command = 'adopt_key'"
                  " AND lower(payload::jsonb->>'primary_domain') = $2"
                  " AND created_at::timestamptz > now() - interval '3600 seconds' LIMIT 1",
                  agent_id.str(), core::to_lower(core::trim(primary_domain)));
}

bool recent_replica_delivery_exists(Pool& pool, const core::AgentId& agent_id,
                                    const std::vector<std::string>& names) {
    // strpos, not LIKE: the names come from Vesko reports, so "%" and "_"
    // must match only themselves.
    return exists(pool, "recent_replica_delivery_exists",
                  "SELECT 1 FROM commands c WHERE c.agent_id = $1::uuid"
                  " AND c.command = 'deliver_cert'"
                  " AND c.created_at::timestamptz > now() - interval '3600 seconds'"
                  " AND EXISTS (SELECT 1 FROM unnest($2::text[]) AS n(name)"
                  " WHERE strpos(c.payload, '\"' || n.name || '\"') > 0) LIMIT 1",
                  agent_id.str(), store_support::text_array(names));
}

// A result that cannot be read as a command result is not an error here: the exception is
// swallowed and the stored text itself serves as the reason.
std::string command_failure_reason(const std::string& result) {
    try {
        auto parsed = wire::vesko::v1::read_command_result(result);
        if (const auto* rb = std::get_if<wire::vesko::v1::RolledBack>(&parsed))
            if (!rb->validation_error.empty()) return rb->validation_error;
    } catch (const std::exception&) {
    }
    return result;
}

// Parsing with exceptions off turns broken JSON into a discarded value, which proves nothing. A
// true "adopted" settles it; otherwise the refusal text decides, so {"adopted": false, "refusal":
// "a managed key already exists"} also gives true. The phrase is matched literally and must stay
// in step with the wording of the refusals.
bool key_adoption_proves_managed_key(const std::string& result) {
    auto v = nlohmann::json::parse(result, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return false;
    if (auto it = v.find("adopted"); it != v.end() && it->is_boolean() && it->get<bool>())
        return true;
    if (auto it = v.find("refusal"); it != v.end() && it->is_string())
        return it->get<std::string>().find("a managed key already exists") != std::string::npos;
    return false;
}

// Text that is not a JSON object yields nullopt instead of an exception. A "hostname" that is
// missing or not a string passes the question on to "domains".
std::optional<std::string> payload_hostname(const std::string& payload) {
    auto v = nlohmann::json::parse(payload, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    if (auto it = v.find("hostname"); it != v.end() && it->is_string()) {
        auto h = it->get<std::string>();
        if (h.empty()) return std::nullopt;
        return h;
    }
    // The emptiness test must come before the access to element 0. Only the first entry is
    // considered: ["a.example", "b.example"] gives "a.example", and a first entry that is not a
    // string gives nullopt even if a later one is.
    if (auto it = v.find("domains");
        it != v.end() && it->is_array() && !it->empty() && (*it)[0].is_string()) {
        auto h = (*it)[0].get<std::string>();
        if (h.empty()) return std::nullopt;
        return h;
    }
    return std::nullopt;
}

}  // namespace db::commands
