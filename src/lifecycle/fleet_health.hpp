#pragma once
// Every serving's Vesko health and its host name's fleet state, derived
// each sweep from the linked agent; entries into and exits from the
// degraded state are audited. Also the stalled-probe-loop alarm.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "runtime/app_state.hpp"
#include "core/time.hpp"

namespace lifecycle {

// ("healthy" | "stale" | "failed" | "no_vesko", last-seen text).
std::pair<std::string, std::optional<std::string>> derive_agent_health(
    const std::optional<std::string>& agent_status, const std::optional<std::string>& last_seen,
    const std::optional<core::TimePoint>& cutoff);

// One pass; throws the listing's or a store's failure (changes before it stay).
void derive_and_apply_fleet_health(AppState& state);

// One alarm per stall of the external probe loop (no tick in twice its
// interval); cleared by the first sweep that finds it ticking.
void check_probe_stall(AppState& state);

}  // namespace lifecycle
