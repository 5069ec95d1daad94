#pragma once
// The hourly retention loop: each tick asks for a sweep, which runs at most
// once per 24 hours.
#include <chrono>

#include "runtime/app_state.hpp"

namespace retention_scheduler {

inline constexpr std::chrono::seconds kPeriod{3600};

// Starts the detached loop; its first tick runs at once.
void start(AppStatePtr state);

// One tick: sweep when due and log the outcome.
void tick(const AppState& state);

}  // namespace retention_scheduler
