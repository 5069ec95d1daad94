#pragma once
// The log target of the HTTP layer.
#include <string_view>

#include "core/logging.hpp"

namespace http {

inline constexpr std::string_view kLogTarget = "korvane_ostrel::http";

}  // namespace http
