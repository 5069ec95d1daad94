#pragma once
// A renewal profile's deploy window: weekdays and a UTC time-of-day range in
// which renewed certificates may be rolled out.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"

namespace lifecycle {

struct DeployWindow {
    std::vector<std::string> days;  // as stored; compared ignoring ASCII case
    std::string start;              // "HH:MM", inclusive
    std::string end;                // "HH:MM", exclusive
};

// {"days": [...], "start": "HH:MM", "end": "HH:MM"} or [days, start, end];
// nothing for any other shape or an invalid day or bound.
std::optional<DeployWindow> parse_deploy_window(const nlohmann::json& value);

// The same reading, saying what is wrong: the window, or the text of the
// first fault ("unknown deploy-window day `funday`, ...").
struct DeployWindowRead {
    std::optional<DeployWindow> window;
    std::string error;
};
DeployWindowRead read_deploy_window(const nlohmann::json& value);

// The range never wraps past midnight: start >= end contains no instant.
bool is_within_window(const DeployWindow& window, core::TimePoint now);

}  // namespace lifecycle
