#pragma once
// The late housekeeping steps of a sweep: webhooks and rolled-back renewal
// chains. Both log their failures and never end the sweep.
#include <vector>

#include "db/fleet/commands.hpp"
#include "runtime/app_state.hpp"

namespace lifecycle {

// Servings without a delivery mode take their profile's.
void converge_delivery_modes(AppState& state);
// Commands past their expiry end as "expired", with one alert each.
void expire_stale_commands(AppState& state);
void emit_expired_command_alerts(activity::ActivityHub& hub,
                                 const std::vector<db::commands::ExpiredCommand>& expired);

// Deletes delivered webhooks past their retention; the sending runs on a loop of
// its own (lifecycle::start), never inside the sweep.
void prune_webhook_deliveries(AppState& state);
// A rolled-back renewal is not retried on its own: an hour after the
// rollback its whole chain is closed and the operator decides.
void close_rollback_chains(AppState& state);

}  // namespace lifecycle
