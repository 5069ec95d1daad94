/*
 * Reads and writes the health facts kept for servings. The list query joins three tables and maps
 * its rows one by one into snapshots, while the update writes to two of those tables in a single
 * transaction. The link between them is the host name: the agent status belongs to one serving,
 * but the fleet state sits on the host name's record, so servings that share a host name also
 * share that state.
 */
#include "db/fleet/fleet_health.hpp"

#include "core/error.hpp"
#include "db/base/store_support.hpp"
#include "db/base/without_jit.hpp"

namespace db::inventory {

namespace ss = db::store_support;

// Columns are read by name, so the query must keep the aliases linked_agent_status and
// linked_agent_last_seen. A NULL in a column read with a plain as<>() throws; only the three
// optional fields accept one.
FleetHealthSnapshot row_to_fleet_health_snapshot(const pqxx::row& row) {
    FleetHealthSnapshot s;
    s.id = row["id"].as<std::string>();
    s.hostname = row["hostname"].as<std::string>();
    s.port = row["port"].as<std::int32_t>();
    s.fleet_state = row["fleet_state"].as<std::string>();
    s.agent_status = row["agent_status"].as<std::string>();
    s.last_vesko_seen_at = ss::nullable_text(row["last_vesko_seen_at"]);
    // The flag is stored as an integer, and only 1 counts as enabled.
    s.autopilot_enabled = row["autopilot_enabled"].as<std::int32_t>() == 1;
    s.linked_agent_status = ss::nullable_text(row["linked_agent_status"]);
    s.linked_agent_last_seen = ss::nullable_text(row["linked_agent_last_seen"]);
    return s;
}

// The inner join drops a serving whose host name has no record. The left join keeps a serving
// without an agent and leaves both linked_agent fields empty.
std::vector<FleetHealthSnapshot> list_fleet_health_snapshots(Pool& pool) {
    return core::with_context("list_fleet_health_snapshots", [&] {
        return without_jit(pool, [&](pqxx::work& tx) {
            auto r = tx.exec(
                "SELECT s.id, s.hostname, s.port, hr.fleet_state, s.agent_status,"
                " s.last_vesko_seen_at, hr.autopilot_enabled, a.status AS linked_agent_status,"
                " a.last_seen AS linked_agent_last_seen FROM servings s"
                " JOIN hostname_records hr ON hr.hostname = s.hostname"
                " LEFT JOIN agents a ON a.id = s.agent_id ORDER BY s.updated_at DESC");
            std::vector<FleetHealthSnapshot> out;
            out.reserve(r.size());
            for (const auto& row : r) out.push_back(row_to_fleet_health_snapshot(row));
            return out;
        });
    });
}

// An empty last_seen is written as NULL and so clears an earlier time.
void update_fleet_health_status(Pool& pool, const std::string& serving_id,
                                const std::string& agent_status,
                                const std::optional<std::string>& last_seen,
                                const std::string& fleet_state) {
    core::with_context("update_fleet_health_status", [&] {
        pool.with_conn([&](pqxx::connection& c) {
            pqxx::work tx(c);
            auto host = cached(tx,
                               "UPDATE servings SET agent_status = $2, last_vesko_seen_at = $3,"
                               " updated_at = canonical_now() WHERE id = $1 RETURNING hostname",
                               serving_id, agent_status, last_seen);
            // RETURNING hands back the host name that keys the second update. An unknown serving
            // id yields no row, so the fleet state stays untouched and the commit changes nothing.
            if (!host.empty())
                cached(tx, "UPDATE hostname_records SET fleet_state = $2 WHERE hostname = $1",
                       host[0][0].as<std::string>(), fleet_state);
            tx.commit();
        });
    });
}

}  // namespace db::inventory
