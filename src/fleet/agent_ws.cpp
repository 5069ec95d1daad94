/*
 * Builds an agent's NATS subject and publishes a body on it. A missing client or a thrown
 * std::exception ends in a log line, so the caller gets no sign that a command was lost.
 */
#include "fleet/agent_ws.hpp"

#include "core/logging.hpp"
#include "nats/client.hpp"

namespace api::agent_ws {
namespace {
constexpr std::string_view kTarget = "korvane_ostrel::vesko_nats";
}

std::string ostrel_subject(const core::AgentId& agent_id, std::string_view op) {
    return "korvane.ostrel." + agent_id.str() + "." + std::string(op);
}

void publish_to_agent(const AppState& state, const core::AgentId& agent_id, std::string_view op,
                      std::string_view body) {
    // Checked before the subject is built, so this entry carries the op and not the subject.
    if (!state.nats) {
        logging::error(kTarget, "publish_to_agent: NATS client not available - command dropped",
                       {{"agent_id", agent_id.str()}, {"op", std::string(op)}});
        return;
    }
    const auto subject = ostrel_subject(agent_id, op);
    try {
        state.nats->publish(subject, body);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "vesko_nats: publish failed",
                      {{"agent_id", agent_id.str()}, {"subject", subject}, {"error", e.what()}});
    }
}

}  // namespace api::agent_ws
