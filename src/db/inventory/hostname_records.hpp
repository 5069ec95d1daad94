#pragma once
// Hostname records: one row per host name the Ostrel knows as an endpoint,
// with its fleet state, proof state, renewal settings and public ports.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::hostname_records {

struct HostnameRecord {
    std::string id;
    std::string hostname;
    std::string fleet_state;
    std::optional<std::string> renewal_policy_id;
    std::int32_t autopilot_enabled = 0;
    bool renewal_policy_configured = false;
    std::optional<std::int16_t> renewal_window_pct;
    std::optional<std::string> excluded_from_renewal_at;
    std::optional<nlohmann::json> deploy_window;
    bool respect_deploy_window = true;
    std::int16_t max_retries = 3;
    std::optional<std::string> inventory_asset_id;
    std::vector<std::int32_t> public_endpoints;
    std::string proof_state;
    std::optional<std::string> last_served_observed_at;
    std::string first_seen_via;
    std::string created_at;
    std::string updated_at;
};

inline constexpr const char* kColumns =
    "id, hostname, fleet_state, renewal_policy_id, autopilot_enabled, renewal_policy_configured, "
    "renewal_window_pct, deploy_window, respect_deploy_window, max_retries, inventory_asset_id, "
    "public_endpoints, proof_state, last_served_observed_at, first_seen_via, created_at, "
    "updated_at, excluded_from_renewal_at";

enum class FleetState { unmanaged, managed, autopilot, degraded, break_glass };
struct FleetStates {
    // Exact, case-sensitive match of one of the five stored texts.
    static std::optional<FleetState> parse(std::string_view text);
};

std::string canonical_hostname(std::string_view text);
std::string canonical_asset_key(std::string_view hostname, std::int32_t port);
HostnameRecord from_row(const pqxx::row& row);

std::optional<HostnameRecord> get_by_hostname(Exec ex, std::string_view hostname);
std::optional<HostnameRecord> get_by_id(Pool& pool, const std::string& id);
// Creates the record on first sight; an existing record comes back unchanged.
HostnameRecord ensure(Exec ex, std::string_view hostname, const std::string& first_seen_via);
// A Manage route id names a record or a serving; either gives the record.
std::optional<HostnameRecord> resolve_route_id(Pool& pool, const std::string& id);
void set_fleet_state(Pool& pool, const std::string& id, const std::string& fleet_state);
void set_inventory_asset_id(Pool& pool, const std::string& id, const std::string& asset_id);
// Adds the port to the name's public ports (kept ascending). With an agent,
// only when it serves the name by the records or no agent holds the name.
void ensure_public_endpoint(Exec ex, std::string_view hostname, std::int32_t port,
                            const std::optional<std::string>& agent_id = std::nullopt);

struct DeleteCounts {
    std::uint64_t servings = 0;
    std::uint64_t hostname_records = 0;
    std::uint64_t inventory_assets = 0;
};
// One transaction: servings, the record, and the assets of every port.
DeleteCounts delete_endpoint(Pool& pool, std::string_view hostname);

struct ProbeTarget {
    std::string hostname;
    std::int32_t port = 443;
};
std::vector<ProbeTarget> list_external_probe_targets(Pool& pool);

// --- renewal settings ----------------------------------------------------

void set_renewal_policy(Pool& pool, const std::string& id,
                        const std::optional<core::ProfileId>& profile_id);
void set_renewal_config(Pool& pool, const std::string& id,
                        const std::optional<nlohmann::json>& deploy_window,
                        bool respect_deploy_window, std::int16_t max_retries);
void set_autopilot(Pool& pool, const std::string& id, bool enabled);
// Switches the record and the managed members of its renewal group.
std::vector<std::string> set_group_autopilot(Pool& pool, std::string_view hostname, bool enabled);
bool set_excluded_from_renewal(Pool& pool, std::string_view hostname);
std::vector<std::string> excluded_renewal_names(Pool& pool);
// Every record with autopilot armed, ordered by host name.
std::vector<HostnameRecord> list_autopilot_endpoints(Pool& pool);
// Whether any record has autopilot on.
bool any_autopilot_endpoint(Pool& pool);
// The port of the newest scan filed under exactly this host name.
std::optional<std::int32_t> renewal_port_for(Pool& pool, const std::string& hostname);
// The same for every armed name in one read: an entry for each name armed
// when it ran, empty where it has no scan (or its newest scan has no port).
std::map<std::string, std::optional<std::int32_t>> renewal_ports_of_armed(Pool& pool);

// --- proof state ---------------------------------------------------------

bool record_served_observation_if_covered(Exec ex, std::string_view hostname,
                                          const std::string& served_subject,
                                          const std::optional<std::string>& served_sans,
                                          const std::string& observed_at);
// The served proof latched on the record, if any; the caller checked that
// the served certificate covers the name.
void latch_served_observation(Exec ex, std::string_view hostname, const std::string& observed_at);
// ensure(), then record_served_observation_if_covered() on the record, in
// one statement when the record exists already. Returns the record as
// ensure() does, latched when it existed.
HostnameRecord ensure_recording_served(Exec ex, std::string_view hostname,
                                       const std::string& first_seen_via,
                                       const std::string& served_subject,
                                       const std::optional<std::string>& served_sans,
                                       const std::string& observed_at);
std::string effective_proof_state(Pool& pool, const HostnameRecord& record);
bool has_live_vesko_observation(Pool& pool, std::string_view hostname);
// The liveness rule as an SQL boolean over `host_expr` (a column or a
// placeholder written by the caller, never outside text).
std::string live_vesko_observation_sql(std::string_view host_expr, int window_days = 30);

}  // namespace db::hostname_records
