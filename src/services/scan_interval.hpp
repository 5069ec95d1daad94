#pragma once
// A Vesko's scan interval: the configured duration text (Go style, such as
// 6h or 1h30m) against the interval the Vesko reports it is running.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/id.hpp"
#include "db/fleet/agents.hpp"

struct AppState;

namespace scan_interval {

inline constexpr std::uint64_t kDefaultSeconds = 21600;

// Whole seconds of a Go-style duration ("90s", "1h30m", "1.5h"); none for
// an empty text, a sign, blanks, a bare number, an unknown unit or a total
// below one second.
std::optional<std::uint64_t> go_duration_seconds(std::string_view text);

// "6h", "1h30m", "59s", "0s"; hours are never folded into days.
std::string render_go_duration(std::int64_t seconds);

// The configured interval when it parses and lies within the wire bounds
// (900 to 604800 s), else 21600.
std::uint64_t wanted_seconds(const std::optional<std::string>& configured);

// True when a running interval is known and equals the wanted one.
bool converged(const std::optional<std::string>& configured,
               std::optional<std::int32_t> running_seconds);

inline std::uint64_t wanted_seconds(const db::agents::AgentRow& agent) {
    return wanted_seconds(agent.scan_interval);
}
inline bool converged(const db::agents::AgentRow& agent) {
    return converged(agent.scan_interval, agent.scan_interval_running_seconds);
}

// Queues one set_scan_interval command when the agent runs another interval
// than the wanted one and no such command is open; returns its id.
std::optional<std::string> reconcile(AppState& state, const core::AgentId& agent_id);
// The same for the agent's row as just read or written.
std::optional<std::string> reconcile(AppState& state, const core::AgentId& agent_id,
                                     const db::agents::AgentRow& agent);
// Stores the interval the agent reports running (refused above the signed
// 32-bit range), then reconciles.
std::optional<std::string> record_running_and_reconcile(AppState& state,
                                                        const core::AgentId& agent_id,
                                                        std::uint64_t running_seconds);

}  // namespace scan_interval
