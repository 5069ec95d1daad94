#pragma once
// Servings: one row per host name, port and Vesko agent that serves it.
// Every host name argument is brought into canonical form first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db::servings {

struct Serving {
    std::string id;
    std::string hostname;
    std::int32_t port = 443;
    std::string agent_id;
    std::string agent_status;
    std::optional<std::string> last_vesko_seen_at;
    std::optional<std::string> last_command_status;
    std::optional<std::string> coverage_scope;
    std::optional<std::string> delivery_mode;
    std::string created_at;
    std::string updated_at;
};

// The eleven Serving columns in field order.
inline constexpr const char* kColumns =
    "id, hostname, port, agent_id, agent_status, last_vesko_seen_at, last_command_status, "
    "coverage_scope, delivery_mode, created_at, updated_at";

std::string canonical_hostname(std::string_view text);
std::string cols_qualified(std::string_view alias);
Serving from_row(const pqxx::row& row);

// Records a Vesko's sighting of an endpoint (status back to "healthy").
Serving upsert_from_scan(Exec ex, std::string_view hostname, std::int32_t port,
                         const std::string& agent_id, const std::string& last_seen_at);
// The same for a caller that has just ensured the hostname record.
Serving upsert_for_record(Exec ex, std::string_view hostname, std::int32_t port,
                          const std::string& agent_id, const std::string& last_seen_at);
// The order in which a host name's servings name its holder: the servings
// of agents that hold the name by a grant (serves_by_record) first, then the
// serving recorded first. Reporting first or more often grants nothing.
std::string holder_order(std::string_view alias);

// The holder's serving first (see holder_order).
std::vector<Serving> list_for_hostname(Pool& pool, std::string_view hostname);
// Only servings whose agent is "active", same order.
std::vector<Serving> list_live_for_hostname(Pool& pool, std::string_view hostname);
std::optional<Serving> freshest_live_for_hostname(Pool& pool, std::string_view hostname);
// The live servings whose agent holds the name by a grant the Ostrel
// recorded (the SQL function serves_by_record; db/inventory/name_grants.hpp).
// An agent that only declares or scans the name is left out. Same order.
std::vector<Serving> list_live_holders_for_hostname(Pool& pool, std::string_view hostname);
// Whether the host name has any serving at all, whatever its agent.
bool has_any_serving(Pool& pool, std::string_view hostname);
std::optional<Serving> get_freshest_for_hostname_port(Pool& pool, std::string_view hostname,
                                                      std::int32_t port);
// Fills the mode only where none is set; returns the number of servings changed.
std::uint64_t set_delivery_mode_for_hostname_if_unset(Pool& pool, std::string_view hostname,
                                                      const std::string& mode);
// Sets (or with none clears) the mode on every serving of the host name
// that has an agent.
void set_delivery_mode_for_hostname(Pool& pool, std::string_view hostname,
                                    const std::optional<std::string>& mode);
std::optional<Serving> get_by_id(Pool& pool, const std::string& id);

// Servings without a delivery mode take the mode of their host name's
// assigned profile (managed host names, non-empty modes only). Returns the
// number changed. Context "sync_unset_delivery_from_profiles".
std::uint64_t sync_unset_delivery_from_profiles(Pool& pool);

// Serving rows per agent id, every row counted whatever its status; rows
// without an agent are skipped. Context "count_servings_by_agent".
std::unordered_map<std::string, std::int64_t> count_by_agent(Pool& pool);
// Host name and port of each of the agent's servings, by host name then
// port. Context "list_agent_endpoints".
std::vector<std::pair<std::string, std::int32_t>> list_agent_endpoints(Pool& pool,
                                                                       const std::string& agent_id);

}  // namespace db::servings
