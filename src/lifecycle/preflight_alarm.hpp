#pragma once
// The autopilot's alarm for a pre-flight refusal, once per distinct set of
// reasons per endpoint (the memo is activity/preflight_memo.hpp).
#include <string>
#include <vector>

#include "activity/preflight_memo.hpp"

struct AppState;
namespace services::renewal_preflight {
struct PreflightReport;
}

namespace lifecycle {

// One warning the first time the report's set stands for the endpoint,
// an INFO line while it keeps standing. Never fails. `lane_label` is ""
// or "fan-out ".
void alarm_preflight_refusal(AppState& state, const std::string& lane_label,
                             const std::string& hostname, const std::string& fleet_id,
                             const services::renewal_preflight::PreflightReport& report);

// No Vesko holds the name: one WARN and one activity entry while the name
// stays without a holder (the same memo, so a sweep that no longer finds it
// so ends the episode). Never fails.
void alarm_no_holder(AppState& state, const std::string& hostname, const std::string& fleet_id,
                     const std::vector<std::string>& claimants);

}  // namespace lifecycle
