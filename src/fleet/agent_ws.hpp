#pragma once
// Publishing to one Vesko over NATS.
#include <string>
#include <string_view>

#include "core/id.hpp"
#include "runtime/app_state.hpp"
#include "vesko/v1.hpp"

namespace api::agent_ws {

// The subject a Vesko listens on for `op` ("korvane.ostrel.{agent_id}.{op}"),
// under the id's canonical text, the one Veskos subscribe under.
std::string ostrel_subject(const core::AgentId& agent_id, std::string_view op);

// Publishes `body` on the agent's `op` subject. Never fails: without a NATS
// client, or when the client refuses the message, it logs and returns.
void publish_to_agent(const AppState& state, const core::AgentId& agent_id, std::string_view op,
                      std::string_view body);

}  // namespace api::agent_ws
