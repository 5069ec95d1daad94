#pragma once
// The one way a command leaves the Ostrel: stored as a de-duplicated
// pending row, then published on the Vesko's command subject.
#include <string>

#include "command/v1.hpp"
#include "core/id.hpp"
#include "runtime/app_state.hpp"

namespace services::commands {

// Returns the stored (or reused open) command's id, lower-case. Fails only
// when nothing was stored ("dispatch {verb} command to agent {agent_id}");
// a missing or refusing NATS client is logged, not returned.
std::string dispatch(const AppState& state, const core::AgentId& agent_id,
                     wire::command::v1::CommandPayload payload);

// Publishes again, under their ids, the agent's commands still pending
// (never confirmed by the Vesko) a few seconds after they were stored:
// what was published while the Vesko or the Ostrel was away from NATS
// reaches it when it is next heard from. Each command once; a no-op for an
// agent with nothing pending, which costs no query. Never fails.
void republish_undelivered(const AppState& state, const core::AgentId& agent_id);

// Notes every agent with a pending command stored before this process
// started, so that it too is published again; at start-up.
void note_undelivered(const AppState& state);

// The revoke_cert command that tells a certificate's holder the built-in CA
// revoked it. The key is asked to be destroyed only at `key_path`, the file
// that holder recorded for it; without one (empty) nothing is destroyed.
wire::command::v1::RevokeCert key_destruction_command(const std::string& serial,
                                                      const std::string& key_path);

}  // namespace services::commands
