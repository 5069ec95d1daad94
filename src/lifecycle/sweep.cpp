/*
 * Performs one lifecycle sweep: renewal candidates first, then the follow-up steps, then a summary
 * line. Candidates that pass admit_candidate go to run_autopilot_candidate one at a time, all
 * sharing one SweepRun that carries the sets, facts and position between calls. The pre-flight
 * alarm memo is opened before the first candidate and closed after the last step, which yields the
 * number of refusals that cleared. A separate helper subtracts hours from a time without leaving
 * the clock's range.
 */
#include "lifecycle/sweep.hpp"

#include "activity/activity.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/inventory/hostname_records.hpp"
#include "lifecycle/autopilot.hpp"
#include "lifecycle/break_glass.hpp"
#include "lifecycle/closed_loop.hpp"
#include "lifecycle/fleet_health.hpp"
#include "lifecycle/housekeeping.hpp"
#include "lifecycle/preflight_alarm.hpp"
#include "lifecycle/sweep_facts.hpp"
#include "lifecycle/veskos.hpp"
#include "lifecycle/watchdog.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
}

// Decides from the certificate's dates and from what this sweep has already recorded, so the
// answer for a candidate can depend on those handled before it. A refusal here is silent.
bool admit_candidate(const RenewalCandidate& c, const SweepSets& sets) {
    // Both ends of the validity period must be readable, or the candidate is passed over.
    if (!core::parse_rfc3339_instant(c.cert.not_before) ||
        !core::parse_rfc3339_instant(c.cert.not_after))
        return false;
    // The group is tested apart from the endpoint: a candidate on an untouched endpoint is still
    // refused once its group has been dispatched.
    if (sets.dispatched_groups.contains(c.group_key)) return false;
    Endpoint ep{c.hostname, c.port};
    return !sets.dispatched_endpoints.contains(ep) && !sets.no_agent_endpoints.contains(ep);
}

SweepSummary check_all(AppState& state, std::chrono::steady_clock::time_point started) {
    const auto sweep_started = std::chrono::steady_clock::now();
    SweepSummary summary;
    // Has to precede the candidates, whose refusals are recorded in the memo between begin_sweep
    // and end_sweep.
    if (state.activity)
        state.activity->with_preflight_alarms([](PreflightAlarmMemo& m) {
            m.begin_sweep();
            return 0;
        });

    auto set = resolve_renewal_candidates(*state.pool);
    summary.endpoints_considered = set.endpoints_considered;
    summary.units = set.units;
    summary.wildcard_skipped = set.wildcard_skipped;
    summary.no_anchor_certificate = set.no_anchor_certificate;

    SweepRun run{{}, summary, {}};
    try {
        run.excluded_names = db::hostname_records::excluded_renewal_names(*state.pool);
    } catch (const std::exception&) {
        // An unreadable exclusion list renews the full name lists.
    }
    // A reference, so whatever a candidate's run adds to run.sets is what admit_candidate tests
    // for the next one.
    auto& sets = run.sets;

    SweepFacts facts(state, set.candidates);
    run.facts = &facts;
    for (std::size_t i = 0; i < set.candidates.size(); ++i) {
        const auto& candidate = set.candidates[i];
        if (!admit_candidate(candidate, sets)) continue;
        // The position in set.candidates, the same list the facts were built from. Refused
        // candidates still advance it, so it must not become a count of admitted ones.
        run.index = i;
        run_autopilot_candidate(state, candidate, run);
    }
    // The facts serve the candidate loop only; clearing the pointer ends their use through run.
    run.facts = nullptr;

    advance_in_flight_renewals(state);
    run_renewal_watchdog(state);
    converge_delivery_modes(state);
    run_dark_alerts(state);
    run_staleness_check(state, started);
    expire_stale_commands(state);
    // Caught here so that a failure in deriving health doesn't keep the steps below from running.
    // An exception that leaves check_all ends the sweep before its summary, and run_sweep_pass
    // logs it.
    try {
        derive_and_apply_fleet_health(state);
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to derive fleet health",
                       {{"error", core::outermost_message(e)}});
    }
    check_probe_stall(state);
    run_break_glass_recovery(state);
    prune_webhook_deliveries(state);
    close_rollback_chains(state);

    for (const auto& [hostname, port] : sets.no_agent_endpoints)
        logging::warn(kTarget, "renewal skipped - no active vesko serves this endpoint",
                      {{"hostname", hostname}, {"port", port}});
    // Counts endpoints, not candidates: once an endpoint is in the set, admit_candidate refuses
    // further candidates for it.
    summary.skipped_no_agent_units = sets.no_agent_endpoints.size();
    const auto cleared = state.activity ? state.activity->with_preflight_alarms(
                                              [](PreflightAlarmMemo& m) { return m.end_sweep(); })
                                        : 0;
    if (cleared > 0)
        logging::info(kTarget, "autopilot pre-flight refusals cleared", {{"endpoints", cleared}});

    // Measured from this sweep's own start, not from the `started` argument.
    summary.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - sweep_started)
                                       .count());
    logging::info(kTarget, "lifecycle sweep complete",
                  {{"endpoints_considered", summary.endpoints_considered},
                   {"units", summary.units},
                   {"dispatched", summary.dispatched},
                   {"skipped_no_agent_units", summary.skipped_no_agent_units},
                   {"wildcard_skipped", summary.wildcard_skipped},
                   {"no_anchor_certificate", summary.no_anchor_certificate},
                   {"preflight_refused", summary.preflight_refused},
                   {"duration_ms", summary.duration_ms}});
    return summary;
}

}  // namespace lifecycle

namespace lifecycle {

// Gives none when the result would fall before the earliest time the clock can hold, instead of
// letting the subtraction overflow.
std::optional<std::chrono::system_clock::time_point> hours_before(
    std::chrono::system_clock::time_point now, std::uint64_t hours) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    using clock = std::chrono::system_clock;
    const auto now_s = duration_cast<seconds>(now.time_since_epoch()).count();
    // The conversion truncates toward zero, and the added second keeps the bound inside the
    // clock's range.
    const auto min_s =
        duration_cast<seconds>(clock::time_point::min().time_since_epoch()).count() + 1;
    const auto room = static_cast<std::uint64_t>(now_s - min_s);
    // Dividing the room avoids multiplying an unchecked hour count, which could wrap. With a
    // 64-bit nanosecond clock and now at the epoch, the room is 9223372035 s: 2562047 hours pass
    // and 2562048 give none.
    if (hours > room / 3600) return std::nullopt;
    return now - duration_cast<clock::duration>(seconds(static_cast<std::int64_t>(hours) * 3600));
}

}  // namespace lifecycle
