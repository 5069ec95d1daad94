#pragma once
// The records a Manage action leaves behind, the same for every arm: the
// audit row, the live dashboard event, the activity event and the command
// refusal. None of them fails the action: a failed write is dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "activity/activity.hpp"
#include "api/ui/manage_actions/dispatcher.hpp"

namespace api::ui::manage_actions {

// "`{hostname}`", as activity messages name an endpoint.
std::string ticked(std::string_view hostname);
// The actor as a message names it: "operator" for an anonymous caller.
std::string actor_name(const std::optional<std::string>& actor);

// One audit row with the fleet id as target; `detail` compact with its keys
// in ascending order.
void audit(const ActionContext& ctx, const std::string& event_type, const nlohmann::json& detail);
// The same with a plain text detail, or another target id.
void audit_text(const ActionContext& ctx, const std::string& event_type, const std::string& detail,
                const std::optional<std::string>& target_id = {});

// DashboardEvent::FleetAssetChanged for the endpoint.
void fleet_asset_changed(const ActionContext& ctx);

// One activity event naming the endpoint's host name; `with_fleet_id` adds
// the fleet id.
void activity_event(const ActionContext& ctx, activity::Severity severity,
                    activity::EventCategory category, std::string message,
                    std::optional<nlohmann::ordered_json> metadata, bool with_fleet_id = true);

// A refused command: "command_refused" for the endpoint's host and port.
void command_refusal(const ActionContext& ctx, const std::string& verb, const std::string& code,
                     const std::string& reason);

// Refusals in the error envelope.
http::ApiError refusal(std::uint16_t status, std::string message,
                       std::optional<std::string> state = std::nullopt, bool refused = false);

// A marker write whose failure changes nothing.
template <class F>
void drop_failure(F&& fn) noexcept {
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace api::ui::manage_actions
