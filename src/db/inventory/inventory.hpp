#pragma once
// The endpoint inventory: intake of Vesko sightings behind the declaration
// gate, inventory assets, the fleet asset of a Manage row and the
// bookkeeping the fleet actions address by route id.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/id.hpp"
#include "db/base/pool.hpp"
#include "db/fleet/declared_targets.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/servings.hpp"

namespace db::inventory {

std::string new_id();
std::string now_iso();

// --- intake --------------------------------------------------------------

void ensure_hostname_and_serving(Exec ex, std::string_view hostname, std::int32_t port,
                                 const core::AgentId& agent_id, const std::string& seen_at,
                                 const std::string& first_seen_via,
                                 std::optional<std::int32_t> score, bool skip_declaration_gate);
void ensure_hostname_and_serving_from_disk_san(Exec ex, std::string_view hostname,
                                               const core::AgentId& agent_id,
                                               const std::string& seen_at, std::int32_t port);
// A name an operator added to an endpoint: minted without the declared-target
// gate, first seen via "scan".
void ensure_hostname_and_serving_for_add_endpoint_san(Pool& pool, std::string_view hostname,
                                                      std::int32_t port,
                                                      const core::AgentId& agent_id,
                                                      const std::string& seen_at);
// The endpoint an operator adds by hand: its hostname record (first seen
// via "scan") in "fleet_managed", its serving on the Vesko, and that
// serving's delivery mode when one is given. The first failure ends it;
// what was written before stays.
servings::Serving create_serving_for_add_endpoint(Pool& pool, const std::string& hostname,
                                                  std::int32_t port, const core::AgentId& agent_id,
                                                  const std::optional<std::string>& delivery_mode);
// The same with the gate of the whole report, loaded once for all its names.
void ensure_hostname_and_serving_from_disk_san(Exec ex, std::string_view hostname,
                                               const core::AgentId& agent_id,
                                               const std::string& seen_at, std::int32_t port,
                                               const declared_targets::Gate& gate);
// The same for the names of a whole report, in order: the records and
// servings of all minted names in one statement where it can, one by one
// where it cannot (a name met again, a failure outside a batch).
void ensure_hostnames_and_servings_from_disk_sans(Exec ex, const std::vector<std::string>& names,
                                                  const core::AgentId& agent_id,
                                                  const std::string& seen_at, std::int32_t port,
                                                  const declared_targets::Gate& gate);
// The same for several reports of different agents with no name in
// common, each with its gate, in the same statements.
struct DiskNames {
    const std::vector<std::string>* names;
    const core::AgentId* agent_id;
    const declared_targets::Gate* gate;
};
void ensure_hostnames_and_servings_from_disk_sans_of(Exec ex, const std::vector<DiskNames>& reports,
                                                     const std::string& seen_at, std::int32_t port);
// A scanned endpoint of a report, and whether its served certificate
// (recorded, and covering the name) latches the record's proof.
struct ScannedEndpoint {
    std::string hostname;
    std::int32_t port = 443;
    std::int32_t score = 0;
    bool latch = false;
};
// The scans of a report with distinct names, as the latch (stamped
// observed_at) and then ensure_hostname_and_serving_from_scan would leave
// them one after the other: the records, latches and servings of all
// minted names in one statement where it can.
void ensure_hostnames_and_servings_from_scans(Exec ex, const std::vector<ScannedEndpoint>& scans,
                                              const core::AgentId& agent_id,
                                              const std::string& seen_at,
                                              const std::string& observed_at,
                                              const declared_targets::Gate& gate);
// The same for several reports of different agents with no name in
// common, each with its gate, in the same statements.
struct ScanEndpoints {
    const std::vector<ScannedEndpoint>* scans;
    const core::AgentId* agent_id;
    const declared_targets::Gate* gate;
};
void ensure_hostnames_and_servings_from_scans_of(Exec ex, const std::vector<ScanEndpoints>& reports,
                                                 const std::string& seen_at,
                                                 const std::string& observed_at);
bool complete_adoption_gates_from_scan(Exec ex, const std::string& asset_id,
                                       std::optional<std::int32_t> score);
void promote_inventory_blast_radius_for_target(Exec ex, const std::string& target_id);
// The same for several targets in one statement.
void promote_inventory_blast_radius_for_targets(Exec ex,
                                                const std::vector<std::string>& target_ids);
// The hostname record of a scanned endpoint, created (first seen via
// "scan") only when the report's declaration gate lets this agent mint it;
// none when it does not.
std::optional<hostname_records::HostnameRecord> ensure_hostname_for_observation(
    Exec ex, std::string_view hostname, std::int32_t port, const declared_targets::Gate& gate);
// The endpoint of a scan behind the report's gate, as ensure_hostname_and_serving
// does with first_seen_via "scan"; `known` is the record when the caller ensured
// it already in this report.
void ensure_hostname_and_serving_from_scan(
    Exec ex, std::string_view hostname, std::int32_t port, const core::AgentId& agent_id,
    const std::string& seen_at, std::int32_t score, const declared_targets::Gate& gate,
    const std::optional<hostname_records::HostnameRecord>& known);

// --- assets --------------------------------------------------------------

// One statement, safe for concurrent callers; a promoted asset is left alone.
std::string upsert_inventory_asset(Pool& pool, std::string_view hostname, std::int32_t port,
                                   const std::string& state);
void set_inventory_asset_state(Pool& pool, const std::string& asset_id, const std::string& state);
void backfill_probe_from_scans(Pool& pool, const std::string& asset_id, const std::string& hostname,
                               std::int32_t port);

struct InventoryAssetRow {
    std::string id, asset_key, hostname;
    std::int32_t port = 443;
    std::string state;
    std::optional<std::string> owner_team, environment, tags_json;
    std::optional<std::int32_t> risk_score;
    std::string blast_radius;
    std::optional<std::string> last_probe_at;
    std::optional<std::int32_t> last_probe_score;
    std::optional<std::string> last_probe_scan_id, score_tier, score_verification_code,
        score_findings_json, score_scan_type, score_scanned_at;
    std::int32_t promotion_ready = 0;
    std::optional<std::string> notes;
    std::string created_at, updated_at;
};
std::optional<InventoryAssetRow> get_inventory_asset(Pool& pool, const std::string& id);

// --- fleet asset ---------------------------------------------------------

struct FleetAssetRow {
    std::string id;
    std::string hostname;
    std::int32_t port = 443;
    std::string asset_key;
    std::string fleet_state;
    std::optional<std::string> inventory_asset_id;
    std::int32_t autopilot_enabled = 0;
    std::optional<std::string> renewal_policy_id;
    bool renewal_policy_configured = false;
    std::optional<std::int16_t> renewal_window_pct;
    std::optional<nlohmann::json> deploy_window;
    bool respect_deploy_window = true;
    std::int16_t max_retries = 3;
    std::string created_at, updated_at;
    std::optional<std::string> agent_id;
    std::string agent_status = "no_vesko";
    std::optional<std::string> coverage_scope, last_vesko_seen_at, last_command_status,
        delivery_mode;
    std::optional<std::string> serving_divergence;
};

// The verdict from the three values of the divergence query.
std::string divergence_verdict(const std::optional<std::string>& served,
                               const std::optional<std::string>& installed,
                               std::optional<bool> observation_predates_install);

// Which facts of the asset a caller reads: the serving-divergence verdict
// weighs every certificate that may be installed there, which a caller that
// shows only the asset's own rows does without. Port and agent come from
// `named` when given, else from the host name's holder
// (servings::holder_order).
enum class AssetFacts { with_divergence, own_rows };
FleetAssetRow fleet_asset_row_from_hostname_record(
    Pool& pool, const hostname_records::HostnameRecord& rec,
    AssetFacts facts = AssetFacts::with_divergence,
    const std::optional<servings::Serving>& named = std::nullopt);
// A host record id, or a serving id (that serving's port and agent).
std::optional<FleetAssetRow> get_fleet_asset(Pool& pool, const std::string& route_id,
                                             AssetFacts facts = AssetFacts::with_divergence);
void set_fleet_state(Pool& pool, const std::string& route_id, const std::string& fleet_state);
void link_fleet_inventory(Pool& pool, const std::string& route_id, const std::string& asset_id);
void set_fleet_last_command_status(Pool& pool, const std::string& id, const std::string& status);

// An id that names a hostname with several servings, used where one is meant.
class AmbiguousServingRefusal : public core::Error {
  public:
    AmbiguousServingRefusal(std::string action, std::string hostname, std::uint64_t count,
                            std::vector<std::int32_t> ports);
    const std::string& action() const { return action_; }
    const std::string& hostname() const { return hostname_; }
    std::uint64_t count() const { return count_; }
    const std::vector<std::int32_t>& ports() const { return ports_; }

  private:
    std::string action_, hostname_;
    std::uint64_t count_;
    std::vector<std::int32_t> ports_;
};

struct ServingFallback {
    enum class Kind { nothing, resolved, several } kind = Kind::nothing;
    std::string serving_id;
    std::string hostname;
    std::vector<std::int32_t> ports;
    std::uint64_t count = 0;
};
ServingFallback resolve_serving_id_fallback(Pool& pool, const std::string& id);
std::int32_t get_verify_grace_seconds(Pool& pool, const std::string& id);
void update_verify_grace_seconds(Pool& pool, const std::string& id, std::int32_t seconds);

}  // namespace db::inventory
