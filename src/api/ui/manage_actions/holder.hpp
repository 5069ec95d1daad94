#pragma once
// The Vesko an action on an endpoint addresses: the endpoint's recorded
// agent, never whichever agent reported the name last.
#include <optional>
#include <string>

#include "api/ui/manage_actions/dispatcher.hpp"
#include "core/id.hpp"

namespace api::ui::manage_actions {

// The fleet asset's recorded agent when it is active; none when it is not
// (another agent serving the same name does not stand in). An endpoint no
// agent serves asks `find_agent_for_domain`. Database failures pass on.
std::optional<core::AgentId> endpoint_agent(const ActionContext& ctx);

}  // namespace api::ui::manage_actions
