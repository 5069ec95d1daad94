#pragma once
// The DNS-01 verification retry over renewals parked on the manual DNS-01
// lane ("dns_challenge_pending"). Runs on its loop's own thread, one
// renewal after another; only the selection query fails a pass.
#include <optional>
#include <string>

#include "runtime/app_state.hpp"

namespace lifecycle {

// Whether the 300 s time-out applies to a parked renewal: not on the manual
// lane, and not while its profile cannot be read.
enum class DnsTimeoutGate { applies, manual_lane, profile_unreadable };

// One pass; throws the selection query's error.
void retry_dns_verifications(AppState& state);

}  // namespace lifecycle
