#pragma once
// The log target of authentication and access control events.
#include <string_view>

namespace auth {

inline constexpr std::string_view kLogTarget = "korvane_ostrel::auth";

}  // namespace auth
