#pragma once
// The command queue's rows (`commands`): storing, reading and moving a
// command through pending, delivered, completed, failed and expired.
//
// Ids come parsed from where they entered; every database failure carries the operation's name as
// context; nothing here logs. Completion, failure and expiry rewrite the servings' "_queued:"
// markers in the same transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::commands {

struct CommandRow {
    std::string id;
    core::AgentId agent_id;
    std::string command;
    std::string payload;
    std::optional<std::string> payload_hash;
    std::string status;
    std::string created_at;
    std::optional<std::string> delivered_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> expires_at;
    std::optional<std::string> result;
};

struct ExpiredCommand {
    std::string agent_id;
    std::optional<std::string> agent_name;
    std::string command;
    std::optional<std::string> delivered_at;
    std::string payload;
};

inline constexpr const char* kCommandColumns =
    "id, agent_id, command, payload, payload_hash, status, created_at, delivered_at, "
    "completed_at, expires_at, result";

// How long a command stays open.
inline constexpr int kCommandLifetimeSeconds = 3600;

CommandRow row_to_command(const pqxx::row& row);
std::string new_id();
std::string now_iso();

// Stores a pending command unless an open one (pending or delivered, not
// yet expired) of the same agent, kind and payload exists; returns the
// stored or reused id. An open one past its expiry is marked expired first.
// Contexts "insert_command dedup check" and "insert_command".
std::string insert_command(Pool& pool, const core::AgentId& agent_id, const std::string& command,
                           const std::string& payload);

std::optional<CommandRow> get_command(Pool& pool, const core::CommandId& command_id);
// Only from pending; no change and no error otherwise. True when it moved the row.
bool mark_command_delivered(Pool& pool, const core::CommandId& command_id);
// From any status; also rewrites "_queued:{id}" markers of servings.
void mark_command_completed(Pool& pool, const core::CommandId& command_id,
                            const std::optional<std::string>& result);
void mark_command_failed(Pool& pool, const core::CommandId& command_id, const std::string& result);
// The same, only while the row is pending or delivered; true when it changed.
// Two final acknowledgements of one command: only one of them wins.
// `settle_serving` false leaves the serving's "_queued:" marker as it is
// (the command is done but what it started still waits).
bool mark_command_completed_if_open(Pool& pool, const core::CommandId& command_id,
                                    const std::optional<std::string>& result,
                                    bool settle_serving = true);
bool mark_command_failed_if_open(Pool& pool, const core::CommandId& command_id,
                                 const std::string& result);
// Expired with `result`, only while the row is still pending (never
// confirmed by the Vesko); true when it changed. Context
// "mark_command_expired".
bool mark_command_expired_if_pending(Pool& pool, const core::CommandId& command_id,
                                     const std::string& result);
// Open commands whose expires_at <= now become expired; markers of every
// expired command become "_expired:". Returns the rows expired now.
std::vector<ExpiredCommand> expire_stale_commands(Pool& pool);
// The agent's open commands that have not yet run out, oldest first.
std::vector<CommandRow> list_pending_commands(Pool& pool, const core::AgentId& agent_id);
// The agents (canonical ids) with a command still pending and not expired.
std::vector<std::string> agents_with_pending_commands(Pool& pool);
// The agent's newest commands first, at most `limit`. Context
// "list_recent_commands".
std::vector<CommandRow> list_recent_commands(Pool& pool, const core::AgentId& agent_id,
                                             std::int64_t limit);
bool adopt_key_proved_managed_key(Pool& pool, const core::AgentId& agent_id,
                                  const std::string& primary_domain);

// Whether an adopt_key for the domain (trimmed, lower-cased; the payload's
// lower-cased) waits, pending or delivered, on the agent.
// Context "adopt_key_in_flight".
bool adopt_key_in_flight(Pool& pool, const core::AgentId& agent_id,
                         const std::string& primary_domain);
// Whether the agent got an adopt_key for the domain in the last hour, in
// any status. Context "recent_adopt_key_exists".
bool recent_adopt_key_exists(Pool& pool, const core::AgentId& agent_id,
                             const std::string& primary_domain);
// Whether the agent got a deliver_cert in the last hour, in any status,
// whose payload holds one of the names in double quotes. The names are
// bound and matched literally. Context "recent_replica_delivery_exists".
bool recent_replica_delivery_exists(Pool& pool, const core::AgentId& agent_id,
                                    const std::vector<std::string>& names);

// Readers of stored texts.
// A rolled_back result's non-empty validation_error, else the whole text.
std::string command_failure_reason(const std::string& result);
bool key_adoption_proves_managed_key(const std::string& result);
// The payload's non-empty "hostname", else its first "domains" entry.
std::optional<std::string> payload_hostname(const std::string& payload);

}  // namespace db::commands
