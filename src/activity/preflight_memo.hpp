#pragma once
// Pre-flight refusals of the autopilot, alarmed once per distinct set of
// reasons per endpoint; an endpoint a whole sweep goes without a refusal is
// forgotten, so a later refusal alarms again. Memory only: a restart alarms
// every standing refusal once more. The activity hub holds the one memo;
// canonical() is defined with the alarm in lifecycle/, which reads reports.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace services::renewal_preflight {
struct PreflightReport;
}

namespace lifecycle {

class PreflightAlarmMemo {
  public:
    using Canonical = std::vector<std::string>;
    // "grade|code|message" per finding, sorted, repeats dropped.
    static Canonical canonical(const services::renewal_preflight::PreflightReport& report);
    // True when the set had not been alarmed for the fleet id yet.
    bool record(const std::string& fleet_id, Canonical set);
    void begin_sweep();
    // The number of fleet ids forgotten: none refused since begin_sweep.
    std::uint64_t end_sweep();

  private:
    std::map<std::string, std::set<Canonical>> alarmed_;
    std::set<std::string> seen_;
};

}  // namespace lifecycle
