/*
 * Limits how many decisions an agent gets per interval. Each agent has a window that starts at its
 * first decision and is replaced when a later call finds the interval over, all under one mutex.
 */
#include "services/intake/decision_budget.hpp"

#include "core/logging.hpp"

namespace agent {
namespace {
constexpr std::string_view kTarget = "korvane_ostrel::vesko_nats";
}

bool DecisionBudget::take(const std::string& agent_id, std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = windows_.try_emplace(agent_id, Window{now});
    Window& w = it->second;
    if (!fresh && now - w.start >= limits_.interval) {
        if (w.refused)
            logging::warn(kTarget, "vesko_nats: verification decisions refused over their bound",
                          {{"agent_id", agent_id},
                           {"refused", w.refused},
                           {"per_agent_limit", limits_.per_agent},
                           {"interval_seconds", limits_.interval.count()}});
        // Windows of agents that went quiet go when any window turns.
        std::erase_if(windows_, [&](const auto& e) {
            // The calling agent's window must survive because `w` refers to it. Windows with
            // refusals stay until their agent returns and the count is logged.
            return e.first != agent_id && now - e.second.start >= limits_.interval &&
                   !e.second.refused;
        });
        w = Window{now};
    }
    if (w.taken < limits_.per_agent) {
        ++w.taken;
        return true;
    }
    // The increment counts each refusal, but only the first logs: with a limit of 1000, call 1001
    // warns and call 1002 just counts.
    if (w.refused++ == 0)
        logging::warn(kTarget,
                      "vesko_nats: agent verification decisions over their bound - further "
                      "decisions are dropped until the interval is over",
                      {{"agent_id", agent_id},
                       {"per_agent_limit", limits_.per_agent},
                       {"interval_seconds", limits_.interval.count()}});
    return false;
}

}  // namespace agent
