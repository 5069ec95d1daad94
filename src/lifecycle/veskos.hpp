#pragma once
// Veskos that stop reporting: one dark alert per silence, and, with a
// staleness threshold configured, the disable cascade after it.
#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/app_state.hpp"

namespace lifecycle {

// KORVANE_VESKO_DARK_ALERT_HOURS, read on each call; 2 unless a whole
// number of hours above 0.
std::int64_t vesko_dark_alert_hours();
// One dark pass for the cut-off; the number newly alerted. Throws the
// first failure.
std::uint64_t sweep_vesko_dark_alerts(AppState& state, const std::string& cutoff);
// The sweep's dark step: the threshold, the pass, its log line.
void run_dark_alerts(AppState& state);
// The sweep's staleness step; throws when the stale Veskos cannot be
// listed (the sweep ends there).
void run_staleness_check(AppState& state, std::chrono::steady_clock::time_point started);

}  // namespace lifecycle
