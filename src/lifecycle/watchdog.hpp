#pragma once
// The renewal watchdog: bounds every waiting status of a renewal with a time
// limit, so a peer that never answers cannot block the endpoint for ever.
#include <chrono>
#include <cstdint>
#include <vector>

#include "runtime/app_state.hpp"
#include "db/renewals/renewals.hpp"

namespace activity {
class ActivityHub;
}

namespace lifecycle {

// KORVANE_RENEWAL_VERIFY_TIMEOUT_SECS, read at each call; 1800 when unset or
// not a whole number.
std::int64_t renewal_verify_timeout_secs();

// The six cutoffs of the rules at `now`. A verification limit beyond a
// century either way is clamped, so the cutoff always has a date.
db::renewals::StaleCutoffs watchdog_cutoffs(std::chrono::system_clock::time_point now,
                                            std::int64_t verify_timeout_secs);

void emit_renewal_timeout_alerts(activity::ActivityHub& hub,
                                 const std::vector<db::renewals::TimedOutRenewal>& timed_out);

// One watchdog run of the sweep; failures are logged, never thrown.
void run_renewal_watchdog(AppState& state);

}  // namespace lifecycle
