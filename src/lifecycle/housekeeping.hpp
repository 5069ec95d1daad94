#pragma once
// The late housekeeping steps of a sweep: webhooks and rolled-back renewal
// chains. Both log their failures and never end the sweep.
#include "app_state.hpp"

namespace lifecycle {

void run_webhook_pass(AppState& state);
// A rolled-back renewal is not retried on its own: an hour after the
// rollback its whole chain is closed and the operator decides.
void close_rollback_chains(AppState& state);

}  // namespace lifecycle
