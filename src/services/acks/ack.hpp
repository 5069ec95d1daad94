#pragma once
// What a Vesko's acknowledgement of a command does: the command row moves
// (received -> delivered; completed or failed only from pending or
// delivered), the common records are written, and the verb's own handling
// follows: scans, install results (renewal, certificate store, path claims,
// deployment verification, follow-up scan) and install failures.
//
// Runs on the work pool, one call per acknowledgement, without a lock: of
// two final acknowledgements of one command only the one whose write
// changed the row goes on. When the command's look-up or its move meets the
// database away, nothing is written and the call throws core::Error
// (unavailable), for the caller to hold the acknowledgement and run it
// again once the database is back. Database failures after the move are
// dropped; nothing is reported back to the Vesko.
#include <optional>
#include <string>
#include <string_view>

#include "core/id.hpp"
#include "runtime/app_state.hpp"
#include "vesko/v1.hpp"

namespace acks {

void handle_command_ack(const wire::vesko::v1::CommandAck& ack, AppState& state,
                        const core::AgentId& agent_id);

// The path a replica's failure text names as holding a different key ("" when
// it names none); none when the text reports no key mismatch.
std::optional<std::string> replica_key_mismatch_path(std::string_view text);

// The agent's name, or the id itself when there is none. Never fails.
std::string resolve_vesko_name(db::Pool& pool, const core::AgentId& agent_id);

}  // namespace acks
