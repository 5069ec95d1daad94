#pragma once
// Fleet health snapshots: one row per serving with the facts from which the
// lifecycle manager derives fleet health.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db::inventory {

struct FleetHealthSnapshot {
    std::string id;  // the serving's id
    std::string hostname;
    std::int32_t port = 443;
    std::string fleet_state;
    std::string agent_status;
    std::optional<std::string> last_vesko_seen_at;
    bool autopilot_enabled = false;
    std::optional<std::string> linked_agent_status;
    std::optional<std::string> linked_agent_last_seen;
};

FleetHealthSnapshot row_to_fleet_health_snapshot(const pqxx::row& row);
// Most recently changed serving first.
std::vector<FleetHealthSnapshot> list_fleet_health_snapshots(Pool& pool);

// The serving's Vesko health and last-seen time, and its host name's fleet
// state, in one transaction. Context "update_fleet_health_status".
void update_fleet_health_status(Pool& pool, const std::string& serving_id,
                                const std::string& agent_status,
                                const std::optional<std::string>& last_seen,
                                const std::string& fleet_state);

}  // namespace db::inventory
