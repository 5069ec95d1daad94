/*
 * Looks for agents that have stopped reporting and either warns about them in the activity feed or
 * disables them. Both paths turn a threshold in hours into a cut-off time with cutoff_text and let
 * a database query pick the agents. The dark alert keeps a marker per agent in the database, so
 * one silence is announced once. The staleness check depends on the start time its caller passes
 * in and disables nothing until the process has run for the whole threshold.
 */
#include "lifecycle/veskos.hpp"

#include <charconv>
#include <cstdlib>

#include "activity/activity.hpp"
#include "lifecycle/agent_lifecycle.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/fleet/agents.hpp"
#include "lifecycle/sweep.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
constexpr std::int64_t kDefaultDarkHours = 2;

// Throws when the subtraction leaves the range of dates. run_dark_alerts avoids this by trying the
// same subtraction first.
std::string cutoff_text(AppState& state, std::uint64_t hours) {
    auto cut = hours_before(state.clock->now(), hours);
    if (!cut) throw core::Error("cut-off out of range");
    return core::format_iso(*cut);
}
}  // namespace

// Accepts a whole positive decimal number with surrounding blanks and one leading plus: " +6 "
// gives 6. Unset, empty, "0", "-3" and "6h" all give the default of 2.
std::int64_t vesko_dark_alert_hours() {
    const char* raw = std::getenv("KORVANE_VESKO_DARK_ALERT_HOURS");
    if (!raw || !core::is_valid_utf8(raw)) return kDefaultDarkHours;
    auto text = core::trim(raw);
    // from_chars does not accept a leading plus, so it is removed first.
    if (!text.empty() && text[0] == '+') text = text.substr(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0)
        return kDefaultDarkHours;
    return v;
}

std::uint64_t sweep_vesko_dark_alerts(AppState& state, const std::string& cutoff) {
    auto& pool = *state.pool;
    const auto agents = db::agents::list_newly_dark_agents(pool, cutoff);
    for (const auto& a : agents) {
        if (state.activity)
            state.activity->emit_event(
                activity::Severity::Warning, activity::EventCategory::Lifecycle,
                "Vesko `" + a.name +
                    "` has gone dark - no report recently. Commands sent to it are not delivered.",
                a.name, std::nullopt,
                nlohmann::ordered_json{
                    {"agent_id", a.id.str()},
                    {"event", "vesko_went_dark"},
                    {"last_seen", a.last_seen ? nlohmann::ordered_json(*a.last_seen)
                                              : nlohmann::ordered_json()}});
        // Marked after the feed entry: if marking throws, the agent is announced again by a later
        // sweep instead of being marked without a warning.
        db::agents::mark_dark_alerted(pool, a.id);
    }
    // Uses the same cut-off as the query above. Dropping the marker of an agent that reports again
    // lets its next silence raise a new alert.
    db::agents::clear_recovered_dark_markers(pool, cutoff);
    return agents.size();
}

void run_dark_alerts(AppState& state) {
    try {
        // The parsed value is at least 1, so the cast to unsigned cannot turn a negative number
        // into a huge one.
        auto hours = static_cast<std::uint64_t>(vesko_dark_alert_hours());
        // A threshold whose cut-off has no date counts as invalid.
        if (!hours_before(state.clock->now(), hours)) hours = kDefaultDarkHours;
        const auto alerted = sweep_vesko_dark_alerts(state, cutoff_text(state, hours));
        if (alerted > 0) logging::info(kTarget, "Veskos newly gone dark", {{"alerted", alerted}});
    } catch (const std::exception& e) {
        logging::error(kTarget, "Vesko dark-alert sweep failed",
                       {{"error", core::outermost_message(e)}});
    }
}

void run_staleness_check(AppState& state, std::chrono::steady_clock::time_point started) {
    if (!state.agent_staleness_hours) return;
    const auto threshold = *state.agent_staleness_hours;
    // The steady clock keeps wall-clock changes from shortening the grace, and the cast drops part
    // hours: with a threshold of 48, a run of 47 h 59 min counts as 47 and is skipped. Without
    // this wait, agents that could not report while the process was down would look stale right
    // after a start.
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::steady_clock::now() - started)
            .count());
    if (elapsed < threshold) {
        logging::debug(kTarget, "Staleness check skipped - within startup grace period",
                       {{"elapsed_hours", elapsed}, {"threshold_hours", threshold}});
        return;
    }
    // Start-up refuses a threshold without a representable cut-off.
    const auto stale = db::agents::list_stale_agents(*state.pool, cutoff_text(state, threshold));
    logging::debug(kTarget, "Staleness check complete",
                   {{"stale_count", stale.size()}, {"threshold_hours", threshold}});
    for (const auto& a : stale) {
        logging::info(kTarget, "Auto-disabling stale agent",
                      {{"agent_id", a.id.str()},
                       {"agent_name", a.name},
                       {"last_seen", a.last_seen.value_or("")}});
        try {
            // Thrown inside the per-agent try, so a missing CA is logged for each stale agent and
            // none is disabled. Other failures likewise stop only the agent concerned.
            if (!state.ca) throw core::Error("the built-in CA is not running");
            std::optional<std::filesystem::path> conf;
            if (state.nats_server_conf_path) conf = *state.nats_server_conf_path;
            const auto r = api::agent_lifecycle::disable_agent(
                *state.pool, *state.ca, a.id,
                "stale - no report for " + std::to_string(threshold) + "h",
                std::string("system:staleness"), conf);
            logging::info(kTarget, "Stale agent disabled",
                          {{"agent_id", a.id.str()}, {"revoked_certs", r.revoked_serials.size()}});
        } catch (const std::exception& e) {
            logging::error(kTarget, "Failed to disable stale agent",
                           {{"agent_id", a.id.str()}, {"error", core::outermost_message(e)}});
        }
    }
}

}  // namespace lifecycle
