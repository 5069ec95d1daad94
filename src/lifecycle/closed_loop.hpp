#pragma once
// The sweep's safety net for renewals in flight: each is pushed one step
// towards closing whatever happened to its events, and replacement reports
// to the ACME CA that a close left due or that failed are made again.
#include "db/renewals/renewals.hpp"
#include "runtime/app_state.hpp"
#include "services/renewal_close.hpp"

namespace lifecycle {

// Writes nothing itself; every change is the renewal store's.
void advance_in_flight_renewals(AppState& state);

// The replacement report, made by the one close of a renewal.
using services::renewal::maybe_mark_ari_replaced_for_renewal;

}  // namespace lifecycle
