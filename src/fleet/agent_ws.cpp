#include "fleet/agent_ws.hpp"

#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "nats/client.hpp"

namespace api::agent_ws {
namespace {
constexpr std::string_view kTarget = "korvane_ostrel::vesko_nats";
}

std::string ostrel_subject(const std::string& agent_id, std::string_view op) {
    return "korvane.ostrel." + agent_id + "." + std::string(op);
}

void publish_to_agent(const AppState& state, const std::string& agent_id, std::string_view op,
                      std::string_view body) {
    if (!state.nats) {
        logging::error(kTarget, "publish_to_agent: NATS client not available - command dropped",
                       {{"agent_id", agent_id}, {"op", std::string(op)}});
        return;
    }
    // Veskos subscribe under their canonical id; an upper-case or braced
    // spelling would reach nobody. Log lines keep the caller's text.
    const auto subject = ostrel_subject(core::parse_uuid_any(agent_id).value_or(agent_id), op);
    try {
        state.nats->publish(subject, body);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "vesko_nats: publish failed",
                      {{"agent_id", agent_id}, {"subject", subject}, {"error", e.what()}});
    }
}

}  // namespace api::agent_ws
