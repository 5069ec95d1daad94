/*
 * Settles which agent id an endpoint's commands go to, trusting the asset's own record first and a
 * lookup by host name only when there is none.
 */
#include "api/ui/manage_actions/holder.hpp"

#include "db/fleet/agents.hpp"

namespace api::ui::manage_actions {

std::optional<core::AgentId> endpoint_agent(const ActionContext& ctx) {
    if (ctx.asset.agent_id) {
        const auto agent =
            db::agents::get_agent(ctx.pool, core::AgentId::stored(*ctx.asset.agent_id));
        if (!agent || agent->status != "active") return std::nullopt;
        return agent->id;
    }
    // The lookup is optional in AppState; unset, it counts as no agent.
    if (!ctx.state.find_agent_for_domain) return std::nullopt;
    auto found = ctx.state.find_agent_for_domain(ctx.asset.hostname);
    if (!found) return std::nullopt;
    return core::AgentId::stored(std::move(*found));
}

}  // namespace api::ui::manage_actions
