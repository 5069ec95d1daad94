#pragma once
// Publishing to one Vesko over NATS.
#include <string>
#include <string_view>

#include "runtime/app_state.hpp"
#include "vesko/v1.hpp"

namespace api::agent_ws {

// The subject a Vesko listens on for `op` ("korvane.ostrel.{agent_id}.{op}").
std::string ostrel_subject(const std::string& agent_id, std::string_view op);

// Publishes `body` on the agent's `op` subject, under the id's canonical
// text when it is a UUID. Never fails: without a NATS
// client, or when the client refuses the message, it logs and returns.
void publish_to_agent(const AppState& state, const std::string& agent_id, std::string_view op,
                      std::string_view body);

}  // namespace api::agent_ws
