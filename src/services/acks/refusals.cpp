/*
 * Turns a run of refusals into one warning per agent and episode. The map is read and changed
 * under the mutex, while the warnings are written after it is released, so slow logging holds up
 * no other caller's count.
 */
#include "services/acks/refusals.hpp"

#include "core/logging.hpp"

namespace acks {
namespace {
constexpr std::string_view kTarget = "agent_ws";
}

void AckRefusals::note(const std::string& agent_id, std::string_view message,
                       const std::optional<std::string>& command_id,
                       std::chrono::steady_clock::time_point now) {
    std::size_t ended = 0;
    {
        std::lock_guard lock(mu_);
        auto [it, fresh] = episodes_.try_emplace(agent_id, Episode{now, 0});
        Episode& e = it->second;
        // Each refusal moves `last`, so with a quiet time of one minute refusals at 0 s, 50 s and
        // 100 s make one episode.
        const bool opens = fresh || now - e.last >= quiet_;
        if (!opens) {
            e.last = now;
            ++e.refused;
            return;
        }
        if (!fresh) ended = e.refused;
        // Episodes of agents that went quiet go when another opens.
        std::erase_if(episodes_, [&](const auto& x) {
            // Only a count of 1 may go, as its refusal was logged when it came; a higher one waits
            // for its agent's return.
            return x.first != agent_id && now - x.second.last >= quiet_ && x.second.refused == 1;
        });
        e = Episode{now, 1};
    }
    if (ended > 1)
        logging::warn(kTarget,
                      "WS command_ack: acknowledgements refused in the agent's last episode",
                      {{"agent_id", agent_id}, {"refused", ended}});
    constexpr std::string_view note = "further refusals of this agent are counted, not logged";
    if (command_id)
        logging::warn(kTarget, message,
                      {{"agent_id", agent_id}, {"command_id", *command_id}, {"episode", note}});
    else
        logging::warn(kTarget, message, {{"agent_id", agent_id}, {"episode", note}});
}

AckRefusals& ack_refusals() {
    static AckRefusals refusals;
    return refusals;
}

}  // namespace acks
