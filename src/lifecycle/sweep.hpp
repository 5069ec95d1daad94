#pragma once
// One lifecycle sweep: the autopilot renewal phase over every candidate,
// then housekeeping, then the closing events. Runs on the sweep loop's own
// thread, its steps strictly one after another; a failed item or step is
// logged and the sweep goes on, except the early ends that throw.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "runtime/app_state.hpp"
#include "lifecycle/candidates.hpp"

namespace lifecycle {

struct SweepSummary {
    std::uint64_t endpoints_considered = 0;
    std::uint64_t units = 0;
    std::uint64_t dispatched = 0;
    std::uint64_t skipped_no_agent_units = 0;
    std::uint64_t wildcard_skipped = 0;
    std::uint64_t preflight_refused = 0;
    std::uint64_t no_anchor_certificate = 0;
    std::uint64_t duration_ms = 0;
};

using Endpoint = std::pair<std::string, std::int32_t>;

// What one sweep has done so far, shared by the steps of its renewal phase.
struct SweepSets {
    std::set<std::string> dispatched_groups;
    std::set<Endpoint> dispatched_endpoints;
    std::set<Endpoint> no_agent_endpoints;
};

// Whether the candidate enters the renewal phase: its anchor's dates are
// valid date-times and neither its group nor its endpoint was met already.
bool admit_candidate(const RenewalCandidate& c, const SweepSets& sets);

// One sweep. Throws when the candidates, the stale agents or the active
// break-glass certificates cannot be listed; `started` is when the
// lifecycle manager started.
SweepSummary check_all(AppState& state, std::chrono::steady_clock::time_point started);

}  // namespace lifecycle

namespace lifecycle {

// `now` minus `hours`, or none when that instant cannot be represented.
std::optional<std::chrono::system_clock::time_point> hours_before(
    std::chrono::system_clock::time_point now, std::uint64_t hours);

}  // namespace lifecycle
