#pragma once
// The sweep's safety net for renewals in flight: each is pushed one step
// towards closing whatever happened to its events, and a renewal that has
// replaced its predecessor tells the ACME CA so, once.
#include "runtime/app_state.hpp"
#include "db/renewals/renewals.hpp"

namespace lifecycle {

// Writes nothing itself; every change is the renewal store's.
void advance_in_flight_renewals(AppState& state);

// For a verified or closed renewal not yet reported, reports the replaced
// certificate through the default ACME account and records the outcome in
// the renewal's metadata. Throws the report's (or the write's) failure.
void maybe_mark_ari_replaced_for_renewal(AppState& state, const db::renewals::RenewalRow& renewal);

}  // namespace lifecycle
