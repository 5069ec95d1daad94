#include "lifecycle/fleet_health.hpp"

#include <atomic>
#include <cstdio>

#include "activity/activity.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/auth/audit.hpp"
#include "db/fleet/fleet_health.hpp"
#include "db/inventory/hostname_records.hpp"
#include "lifecycle/monitor_probe.hpp"
#include "lifecycle/sweep.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
std::atomic<bool> PROBE_STALL_ALARMED{false};

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}
}  // namespace

std::pair<std::string, std::optional<std::string>> derive_agent_health(
    const std::optional<std::string>& status, const std::optional<std::string>& last_seen,
    const std::optional<core::TimePoint>& cutoff) {
    if (!status) return {"no_vesko", std::nullopt};
    if (*status != "active") return {"failed", last_seen};
    if (!last_seen) return {cutoff ? "stale" : "healthy", std::nullopt};
    if (!cutoff) return {"healthy", last_seen};
    const auto seen = core::parse_rfc3339(*last_seen);
    if (!seen) return {"failed", last_seen};
    return {*seen < *cutoff ? "stale" : "healthy", last_seen};
}

void derive_and_apply_fleet_health(AppState& state) {
    auto& pool = *state.pool;
    const auto snapshots = db::inventory::list_fleet_health_snapshots(pool);
    std::optional<core::TimePoint> cutoff;
    if (state.agent_staleness_hours)
        cutoff = hours_before(state.clock->now(), *state.agent_staleness_hours);
    for (const auto& s : snapshots) {
        std::pair<std::string, std::optional<std::string>> health;
        if (!s.linked_agent_status && s.agent_status == "healthy" && s.last_vesko_seen_at)
            health = {"healthy", s.last_vesko_seen_at};
        else
            health = derive_agent_health(s.linked_agent_status, s.linked_agent_last_seen, cutoff);
        const auto& [status, seen] = health;
        std::string target = s.fleet_state;
        if (status == "failed" || status == "stale") {
            target = "fleet_degraded";
        } else if (s.fleet_state == "fleet_degraded") {
            bool autopilot = false;
            try {
                auto rec = db::hostname_records::get_by_hostname(pool, s.hostname);
                autopilot = rec && rec->autopilot_enabled == 1;
            } catch (const std::exception&) {
            }
            target = status == "healthy" ? (autopilot ? "fleet_autopilot" : "fleet_managed")
                                         : "fleet_unmanaged";
        }
        if (status == s.agent_status && seen == s.last_vesko_seen_at && target == s.fleet_state)
            continue;
        db::inventory::update_fleet_health_status(pool, s.id, status, seen, target);
        const bool was = s.fleet_state == "fleet_degraded", now = target == "fleet_degraded";
        if (was == now) continue;
        nlohmann::ordered_json detail{{"agent_status", status},
                                      {"from_state", s.fleet_state},
                                      {"hostname", s.hostname},
                                      {"port", s.port},
                                      {"to_state", target}};
        try {
            db::audit::insert_audit(pool, now ? "fleet_degraded" : "fleet_recovered",
                                    std::string("system:lifecycle"), s.id, detail.dump());
        } catch (const std::exception&) {
            // The change is stored; the audit row is not retried.
        }
    }
}

void check_probe_stall(AppState& state) {
    const auto interval =
        static_cast<std::int64_t>(monitor_scan_interval_secs(state.scan_interval_text));
    const auto now = now_unix();
    const auto last = last_probe_tick_unix();
    mark_probe_loop_start(now);
    const auto start = PROBE_LOOP_START_UNIX.load();
    const auto age = now - std::max(last, start);
    if (age <= 2 * interval) {
        PROBE_STALL_ALARMED.store(false);
        return;
    }
    if (PROBE_STALL_ALARMED.exchange(true)) return;
    if (!state.activity) return;
    state.activity->emit_event(activity::Severity::Error, activity::EventCategory::System,
                               "External probe sweep has not completed a tick in " +
                                   one_decimal(static_cast<double>(age) / 3600.0) +
                                   "h (probe interval " +
                                   one_decimal(static_cast<double>(interval) / 3600.0) +
                                   "h): the monitoring loop is stalled.");
}

}  // namespace lifecycle
