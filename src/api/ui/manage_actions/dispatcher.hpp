#pragma once
// The Manage page's actions on one endpoint: POST /manage/:fleet_id/action
// under /api/ui, and the dispatcher the MCP tools share (nothing in
// apply_fleet_action depends on HTTP).
//
// Threading: apply_fleet_action is plain blocking code. Some actions wait on
// a peer for seconds (the renewal pre-flight, probes); fleet_action runs
// those on services::long_ops behind a deferred answer, so no work-pool
// thread waits. Other callers that must not wait check waits_on_peer().
#include <optional>
#include <string>
#include <variant>

#include "dto/manage_action.hpp"
#include "dto/manage_view.hpp"
#include "runtime/app_state.hpp"
#include "auth/capabilities.hpp"
#include "auth/context.hpp"
#include "db/inventory/inventory.hpp"
#include "http/envelope.hpp"
#include "http/message.hpp"

namespace api::ui::manage_actions {

// What every arm receives.
struct ActionContext {
    AppState& state;
    db::Pool& pool;
    const ::auth::AuthContext& caller;
    std::optional<std::string> actor;  // absent for an anonymous caller
    std::string fleet_id;              // the path's route id, unchanged
    db::inventory::FleetAssetRow asset;
};

using ActionOutcome = std::variant<dto::ActionResult, http::ApiError>;

// The capability each action needs, by its position in ManageAction.
::auth::Capability capability_for(const dto::ManageAction& action);

// The `action` member of the action's written form.
std::string action_tag(const dto::ManageAction& action);

// Whether the action may wait on a peer for seconds (pre-flight, probes).
bool waits_on_peer(const dto::ManageAction& action);

// Checks the caller's capability, loads the endpoint and runs the action's
// arm. Refusals and failures come back as the ApiError they answer with.
ActionOutcome apply_fleet_action(AppState& state, const ::auth::AuthContext& caller,
                                 const std::string& fleet_id, const dto::ManageAction& action);

// The route's handler: reads the body, dispatches, logs "manage action".
http::Response fleet_action(AppState& state, http::Request& req);

}  // namespace api::ui::manage_actions
