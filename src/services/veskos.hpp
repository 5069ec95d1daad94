#pragma once
// Decommissioning a Vesko: its NATS authorization goes first, then its
// rows; a failed deletion puts the authorization back.
#include <optional>
#include <string>

#include "core/id.hpp"
#include "runtime/app_state.hpp"

namespace services::veskos {

void decommission(const AppState& state, const core::AgentId& agent_id,
                  const std::optional<std::string>& actor);

}  // namespace services::veskos
