#pragma once
// The one way a command leaves the Ostrel: stored as a de-duplicated
// pending row, then published on the Vesko's command subject.
#include <string>

#include "runtime/app_state.hpp"
#include "command/v1.hpp"

namespace services::commands {

// Returns the stored (or reused open) command's id, lower-case. Fails only
// when nothing was stored ("dispatch {verb} command to agent {agent_id}");
// a missing or refusing NATS client is logged, not returned.
std::string dispatch(const AppState& state, const std::string& agent_id,
                     wire::command::v1::CommandPayload payload);

// The revoke_cert command that tells a certificate's holder the built-in CA
// revoked it. The key is asked to be destroyed only at `key_path`, the file
// that holder recorded for it; without one (empty) nothing is destroyed.
wire::command::v1::RevokeCert key_destruction_command(const std::string& serial,
                                                      const std::string& key_path);

}  // namespace services::commands
