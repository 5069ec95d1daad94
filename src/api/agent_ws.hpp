#pragma once
// Publishing to one Vesko over NATS.
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "vesko/v1.hpp"

namespace api::agent_ws {

// The subject a Vesko listens on for `op` ("korvane.ostrel.{agent_id}.{op}").
std::string ostrel_subject(const std::string& agent_id, std::string_view op);

// Publishes `body` on the agent's `op` subject, under the id's canonical
// text when it is a UUID. Never fails: without a NATS
// client, or when the client refuses the message, it logs and returns.
void publish_to_agent(const AppState& state, const std::string& agent_id, std::string_view op,
                      std::string_view body);

// Applies a Vesko's acknowledgement to its command (subsystem 10). Until
// that handler is built the acknowledgement is only logged.
void handle_command_ack(const wire::vesko::v1::CommandAck& ack, AppState& state,
                        const std::string& agent_id);

}  // namespace api::agent_ws
