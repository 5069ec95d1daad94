/*
 * Runs one Manage action from request to answer. fleet_action reads the caller, fleet id and body,
 * then packs the rest into a closure that runs either on the spot or on the long_ops pool. Inside
 * it, apply_fleet_action checks the capability, loads the asset and visits the variant to reach
 * the matching run_arm overload. Arms report refusals by throwing; apply_fleet_action turns those
 * throws into the ApiError half of ActionOutcome, which is then logged and answered.
 */
#include "api/ui/manage_actions/dispatcher.hpp"

#include <array>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "auth/extract.hpp"
#include "core/logging.hpp"
#include "http/body.hpp"
#include "http/deferred.hpp"
#include "services/long_ops.hpp"

namespace api::ui::manage_actions {
namespace {

using ::auth::Capability;
constexpr auto kRenew = Capability::renew_certificates;
constexpr auto kRevoke = Capability::revoke_certificates;
constexpr auto kFleet = Capability::manage_fleet;

// Indexed by the alternative's position in ManageAction.
constexpr std::array<Capability, 26> kCapabilities = {
    kRenew, kRenew, kFleet, kFleet, kFleet, kRevoke, kFleet, kFleet, kFleet,
    kFleet, kFleet, kFleet, kRenew, kRenew, kRenew,  kRenew, kRenew, kFleet,
    kFleet, kFleet, kFleet, kFleet, kFleet, kFleet,  kFleet, kFleet,
};
// Only the count is checked. Reordering the alternatives of ManageAction without the same move in
// the table still compiles and shifts the capabilities: index 5 is the one entry that asks for
// kRevoke.
static_assert(std::variant_size_v<dto::ManageAction> == kCapabilities.size());

// "user:…", "agent:…" or "anonymous", for the log line.
std::string log_actor(const ::auth::AuthContext& caller) {
    return caller.actor().value_or("anonymous");
}

void log_outcome(const std::string& actor, const std::string& fleet_id, const std::string& tag,
                 const ActionOutcome& outcome) {
    if (std::holds_alternative<dto::ActionResult>(outcome)) {
        logging::info(
            kLogTarget, "manage action",
            {{"actor", actor}, {"fleet_id", fleet_id}, {"action", tag}, {"outcome", "ok"}});
        return;
    }
    const auto& e = std::get<http::ApiError>(outcome);
    // "refused" follows the error's own flag, not its status. A 409 built by refusal() with the
    // default flag is logged as "error"; cancelling an ended renewal sets the flag and is logged
    // as "refused".
    logging::info(kLogTarget, "manage action",
                  {{"actor", actor},
                   {"fleet_id", fleet_id},
                   {"action", tag},
                   {"outcome", e.refused ? "refused" : "error"},
                   {"status", e.status},
                   {"state", e.state.value_or("")},
                   {"error", e.message}});
}

http::Response answer_outcome(const ActionOutcome& outcome) {
    if (const auto* r = std::get_if<dto::ActionResult>(&outcome)) return answer(*r);
    return std::get<http::ApiError>(outcome).to_response();
}

}  // namespace

::auth::Capability capability_for(const dto::ManageAction& action) {
    return kCapabilities.at(action.index());
}

std::string action_tag(const dto::ManageAction& action) {
    auto tag = dto::tag(action);
    return tag.empty() ? std::string("unknown") : std::string(tag);
}

bool waits_on_peer(const dto::ManageAction& action) {
    // An action left out of this list runs its arm on the thread that called fleet_action.
    return std::holds_alternative<ma::Renew>(action) ||
           std::holds_alternative<ma::ProbeNow>(action) ||
           std::holds_alternative<ma::WildcardAddHost>(action) ||
           std::holds_alternative<ma::Revoke>(action) ||
           std::holds_alternative<ma::DnsVerify>(action);
}

ActionOutcome apply_fleet_action(AppState& state, const ::auth::AuthContext& caller,
                                 const std::string& fleet_id, const dto::ManageAction& action) {
    try {
        // Checked before the lookup, so a caller without the capability gets the same refusal
        // whether or not the asset exists.
        authorization::require_capability(caller, capability_for(action));
        auto asset = db::inventory::get_fleet_asset(*state.pool, fleet_id);
        if (!asset) throw http::ApiError::not_found("no fleet asset " + fleet_id);
        const ActionContext ctx{state,          *state.pool, caller,
                                caller.actor(), fleet_id,    std::move(*asset)};
        // Each alternative needs a run_arm it can be passed to, or this does not compile. The
        // arm's ActionResult becomes the outcome's first alternative.
        return std::visit([&](const auto& a) { return run_arm(ctx, a); }, action);
    } catch (const http::ApiError& e) {
        // Returned as thrown, so the status, state and refused flag an arm chose reach both the
        // log line and the answer.
        return e;
    } catch (const core::Error& e) {
        return http::ApiError::from_error(e);
    } catch (const std::exception& e) {
        return http::ApiError::from_error(core::Error(e.what()));
    }
}

http::Response fleet_action(AppState& state, http::Request& req) {
    const auto caller = ::auth::extract_auth_context(state, req);
    std::string fleet_id = req.param("fleet_id");
    auto action = http::read_json<dto::ManageAction>(req);
    // Must be read before the closure is built, because `action` is moved into it.
    const bool waits = waits_on_peer(action);
    // The closure may run after this function has returned, so it owns its caller, fleet id and
    // action. `state` is held by reference and must outlive it.
    auto run = [&state, caller, fleet_id = std::move(fleet_id), action = std::move(action)] {
        auto outcome = apply_fleet_action(state, caller, fleet_id, action);
        log_outcome(log_actor(caller), fleet_id, action_tag(action), outcome);
        return answer_outcome(outcome);
    };
    if (waits) return http::defer(services::long_ops::pool(), req, std::move(run));
    return run();
}

}  // namespace api::ui::manage_actions
