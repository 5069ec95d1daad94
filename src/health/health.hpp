#pragma once
// Readiness (/readyz), liveness (/health) and the operator's health report.
//
// /readyz looks only at the process's own prerequisites; the health report
// (gather + derive) also grades the fleet, coverage, pipeline and backups.
// Neither ever fails: every problem becomes part of the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "db/base/migrate.hpp"
#include "http/router.hpp"

namespace health {

// What the external monitoring loop reports about its own progress.
struct ProbeSweepStatus {
    bool healthy = true;
    std::string message;
    nlohmann::ordered_json extra;  // the statistics keep their declared order
};

// The answer before the monitoring loop has reported anything.
ProbeSweepStatus probe_sweep_not_started(std::uint64_t interval_secs = 60);

struct Readiness {
    bool ok = true;
    // Keys sorted, as generic JSON is written, except inside the probe
    // sweep's extra, whose statistics keep their declared order.
    nlohmann::ordered_json body;
};

// Runs the five checks in order: database, migrations, CA storage, crypto
// posture, probe sweep. While nats-server has not read a rewritten NATS
// authorization file, a sixth entry, "nats", says so with the status
// "degraded"; it does not fail readiness.
Readiness check_readiness(const AppState& state);

// GET /readyz: 200 when every check passed, else 503; JSON either way.
http::Handler readyz_handler(AppStatePtr state);
// GET /health: 200 "ok", touching nothing.
http::Response liveness();

// ---- health report ----

enum class HealthState { Healthy, Degraded, ActionRequired, Unavailable };
enum class HealthArea { Core, Fleet, Coverage, Pipeline, Backup };

std::string_view wire_name(HealthState state);
std::string_view wire_name(HealthArea area);

struct AreaHealth {
    HealthArea area = HealthArea::Core;
    HealthState state = HealthState::Healthy;
    std::optional<std::string> last_good;
    std::string reason;
    std::optional<std::string> action;
};

struct HealthReport {
    HealthState state = HealthState::Healthy;
    std::string generated_at;
    std::vector<AreaHealth> areas;
    std::int32_t active_workload = 0;
    nlohmann::ordered_json to_json() const;
};

struct HealthInputs {
    bool database_reachable = false;
    db::MigrationLedgerStatus ledger;
    bool ca_dir_ok = false;
    std::vector<std::string> crypto_failures;
    std::int64_t open_divergence_reviews = 0;
    bool vesko_bus_configured = false;
    // When nats-server stopped reading the rewritten authorization file.
    std::optional<std::string> nats_reload_missed_since;
    std::int64_t active_veskos = 0;
    std::int64_t stale_veskos = 0;
    std::optional<std::string> last_vesko_seen;
    std::int64_t managed_endpoints = 0;
    std::int64_t endpoints_without_vantage = 0;
    std::int64_t endpoints_one_vantage = 0;
    std::optional<std::string> last_served_observation;
    std::int64_t inflight_commands = 0;
    std::int64_t inflight_renewals = 0;
    std::int64_t failed_commands = 0;
    std::int64_t failed_renewals = 0;
    std::optional<std::string> last_successful_operation;
    bool backup_passphrase_set = false;
    bool backup_schedule_enabled = false;
    std::int64_t backup_interval_hours = 24;
    std::optional<std::string> last_backup_error;
    std::optional<std::int64_t> backup_age_hours;
    std::optional<std::string> last_backup_at;
    std::string generated_at;
    std::vector<std::pair<std::string, HealthArea>> unreadable;
};

// Reads every probe; a probe that fails is logged and recorded in
// `unreadable`. With the database down no probe runs and every area that
// depends on it is recorded as unreadable.
HealthInputs gather(const AppState& state);

// Pure: the report for the inputs.
HealthReport derive(const HealthInputs& inputs);

AreaHealth area(HealthArea area, HealthState state, std::string reason,
                std::optional<std::string> action);
AreaHealth mark_unreadable(AreaHealth area,
                           const std::vector<std::pair<std::string, HealthArea>>& unreadable);

}  // namespace health
