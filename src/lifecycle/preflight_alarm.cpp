/*
 * Turns refused autopilot renewals into alarms that are raised once and then stay quiet while the
 * cause stands. Both alarm functions reduce the refusal to a canonical set of strings, record it
 * under the fleet id in the activity hub's memo, and branch on whether the memo calls it fresh. A
 * fresh refusal becomes a warning event in the activity feed; a standing one leaves a log line
 * only. The memo is shared with the sweep, which opens and closes it around the calls.
 */
#include "lifecycle/preflight_alarm.hpp"

#include <algorithm>

#include "activity/activity.hpp"
#include "runtime/app_state.hpp"
#include "core/logging.hpp"
#include "services/renewal_preflight.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
}

// The memo's key for a report: one "grade|code|message" string per finding. The message is part of
// it, so a reworded message makes a different set even when grade and code are unchanged.
PreflightAlarmMemo::Canonical PreflightAlarmMemo::canonical(
    const services::renewal_preflight::PreflightReport& report) {
    Canonical out;
    for (const auto& f : report.findings)
        out.push_back(std::string(services::renewal_preflight::to_string(f.grade)) + "|" +
                      std::string(f.code) + "|" + f.message);
    // Sorting first puts equal strings side by side, which std::unique needs to drop them all.
    // Findings B, A, B and findings A, B therefore both give A, B, and neither order nor
    // repetition makes a refusal look new.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void alarm_preflight_refusal(AppState& state, const std::string& lane_label,
                             const std::string& hostname, const std::string& fleet_id,
                             const services::renewal_preflight::PreflightReport& report) {
    const bool fresh = state.activity->with_preflight_alarms([&](PreflightAlarmMemo& memo) {
        return memo.record(fleet_id, PreflightAlarmMemo::canonical(report));
    });
    // Built from the findings as reported, in their order and with repeats, unlike the canonical
    // set. The codes go to the log line, the messages to the event.
    std::string codes, messages;
    for (const auto& f : report.findings) {
        if (!codes.empty()) codes += ',';
        codes += f.code;
        if (!messages.empty()) messages += "; ";
        messages += f.message;
    }
    if (!fresh) {
        logging::info(kTarget,
                      "autopilot renewal skipped - standing pre-flight refusal, already alarmed",
                      {{"hostname", hostname}, {"codes", codes}});
        return;
    }
    std::optional<nlohmann::ordered_json> metadata;
    // The report's JSON is stored before next_step runs, so if next_step throws, the event still
    // carries the report and lacks only that key.
    try {
        metadata = report.to_json();
        (*metadata)["next_step"] = services::renewal_preflight::next_step(
            report, hostname, state.internal_domains);
    } catch (const std::exception&) {
        // The warning goes out without its details.
    }
    state.activity->emit_event(activity::Severity::Warning, activity::EventCategory::Renewal,
                               "Autopilot " + lane_label + "renewal skipped for `" + hostname +
                                   "` - " + std::to_string(report.findings.size()) +
                                   " preparation issue(s): " + messages,
                               hostname, fleet_id, std::move(metadata));
}

void alarm_no_holder(AppState& state, const std::string& hostname, const std::string& fleet_id,
                     const std::vector<std::string>& claimants) {
    std::string names;
    for (const auto& c : claimants) names += (names.empty() ? "" : ", ") + c;
    // Without the activity hub there is no memo: every sweep warns.
    bool fresh = true;
    // This one-element set can't equal a report's set, whose strings each contain two bars, so the
    // two kinds of refusal stay distinct under the same fleet id.
    if (state.activity)
        fresh = state.activity->with_preflight_alarms(
            [&](PreflightAlarmMemo& memo) { return memo.record(fleet_id, {"no_holder"}); });
    if (!fresh) {
        logging::debug(kTarget, "autopilot renewal skipped - no Vesko holds this name",
                       {{"hostname", hostname}});
        return;
    }
    logging::warn(kTarget,
                  "autopilot renewal skipped - no Vesko holds this name; an operator chooses "
                  "its holder",
                  {{"hostname", hostname}, {"claimants", names}});
    nlohmann::ordered_json meta;
    meta["claimants"] = claimants;
    meta["next_step"] =
        "choose the Vesko that serves this name: Manage action adopt with vesko_id, or "
        "declare_serving on the Veskos page";
    // Checked only after the log warning, so that warning goes out even without a hub.
    if (!state.activity) return;
    try {
        state.activity->emit_event(
            activity::Severity::Warning, activity::EventCategory::Renewal,
            "Autopilot renewal skipped for `" + hostname + "` - no Vesko holds this name" +
                (names.empty() ? std::string() : " (claimed by " + names + ")"),
            hostname, fleet_id, std::move(meta));
    } catch (const std::exception&) {
    }
}

}  // namespace lifecycle
