#pragma once
// The CA's log lines, under its own target.
#include <string_view>

#include "core/logging.hpp"

namespace ca::log {

inline constexpr std::string_view kTarget = "korvane_ostrel::ca";

using Level = ::logging::Level;
using Fields = ::logging::Fields;

inline void log_event(Level level, std::string_view message, Fields fields) {
    ::logging::event(level, kTarget, message, fields);
}

}  // namespace ca::log
