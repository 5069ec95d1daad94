/*
 * Turns a configured duration into seconds, compares it with what an agent last reported, and
 * queues a command when the two differ. A report enters through record_running_and_reconcile,
 * which stores the number before reconcile tests converged and dispatches. wanted_seconds feeds
 * both the comparison and the dispatch, so the value sent is the one later compared. The agent row
 * and the pending commands carry all state between calls.
 */
#include "services/scan_interval.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "runtime/app_state.hpp"
#include "command/v1.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/fleet/commands.hpp"
#include "services/commands.hpp"

namespace scan_interval {

// Sums number and unit pairs from left to right, so 1h30m gives 3600 + 1800 = 5400. Units may
// repeat or come in any order, and one bad pair rejects the whole text.
std::optional<std::uint64_t> go_duration_seconds(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double total = 0;
    std::size_t i = 0, segments = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
        if (j == i) return std::nullopt;
        const std::string number(text.substr(i, j - i));
        if (number.find('.') != number.rfind('.') || number == ".") return std::nullopt;
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        if (end != number.c_str() + number.size()) return std::nullopt;
        i = j;
        if (i >= text.size()) return std::nullopt;
        const std::string_view rest = text.substr(i);
        double factor = 0;
        std::size_t len = 0;
        // Two-letter units are tried before single letters; otherwise 5ms would read as five
        // minutes and fail on the stray s. The micro sign takes two bytes in UTF-8, hence its
        // length of 3.
        if (rest.size() >= 2) {
            if (rest.substr(0, 2) == "ns") factor = 1e-9, len = 2;
            else if (rest.substr(0, 2) == "us") factor = 1e-6, len = 2;
            else if (rest.size() >= 3 && rest.substr(0, 3) == "\u00b5s") factor = 1e-6, len = 3;
            else if (rest.substr(0, 2) == "ms") factor = 1e-3, len = 2;
        }
        if (len == 0) {
            switch (rest[0]) {
                case 'h': factor = 3600, len = 1; break;
                case 's': factor = 1, len = 1; break;
                case 'm': factor = 60, len = 1; break;
                default: return std::nullopt;
            }
        }
        total += value * factor;
        ++segments;
        i += len;
    }
    if (segments == 0 || !std::isfinite(total) || total < 1.0) return std::nullopt;
    // As a double this limit is 2^64, too large for the cast below, so the result saturates.
    // Smaller totals lose their fraction: 1.9s becomes 1.
    if (total >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(total);
}

// Zero parts are left out: 3605 gives 1h5s. Negative input renders as 0s.
std::string render_go_duration(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    std::string out;
    if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
    if (seconds % 3600 >= 60) out += std::to_string(seconds % 3600 / 60) + "m";
    if (seconds % 60 != 0 || out.empty()) out += std::to_string(seconds % 60) + "s";
    return out;
}

std::uint64_t wanted_seconds(const std::optional<std::string>& configured) {
    if (!configured) return kDefaultSeconds;
    auto s = go_duration_seconds(*configured);
    // An interval out of bounds is replaced, not clamped: 10m is 600 s, below the minimum, so
    // 21600 is returned.
    if (s && wire::command::scan_interval_seconds_ok(*s)) return *s;
    return kDefaultSeconds;
}

bool converged(const std::optional<std::string>& configured,
               std::optional<std::int32_t> running_seconds) {
    // The sign test comes before the cast, which would turn -1 into a huge unsigned number.
    return running_seconds && *running_seconds >= 0 &&
           static_cast<std::uint64_t>(*running_seconds) == wanted_seconds(configured);
}

std::optional<std::string> reconcile(AppState& state, const core::AgentId& agent_id) {
    const auto agent = db::agents::get_agent(*state.pool, agent_id);
    if (!agent) return std::nullopt;
    return reconcile(state, agent_id, *agent);
}

std::optional<std::string> reconcile(AppState& state, const core::AgentId& agent_id,
                                     const db::agents::AgentRow& agent) {
    if (converged(agent)) return std::nullopt;
    // An open command blocks another even if it carries an older interval; the newer one waits for
    // a later call.
    for (const auto& c : db::commands::list_pending_commands(*state.pool, agent_id))
        if (c.command == "set_scan_interval") return std::nullopt;
    const std::uint64_t seconds = wanted_seconds(agent);
    const std::string id = services::commands::dispatch(
        state, agent_id, wire::command::v1::SetScanInterval{seconds});
    logging::info("korvane_ostrel::services::scan_interval",
                  "scan interval: dispatched set_scan_interval",
                  {{"agent_id", agent_id.str()}, {"seconds", seconds}, {"command_id", id}});
    return id;
}

std::optional<std::string> record_running_and_reconcile(AppState& state,
                                                        const core::AgentId& agent_id,
                                                        std::uint64_t running_seconds) {
    if (running_seconds > static_cast<std::uint64_t>(INT64_MAX))
        throw core::Error("set_scan_interval_running: seconds out of range");
    db::agents::set_scan_interval_running(*state.pool, agent_id,
                                          static_cast<std::int64_t>(running_seconds));
    // Reads the row again, so the comparison sees the number just stored.
    return reconcile(state, agent_id);
}

}  // namespace scan_interval
