#pragma once
// The log target of the operator API's own events.
#include <string_view>

namespace api::ui {

inline constexpr std::string_view kLogTarget = "korvane_ostrel::api::ui";

}  // namespace api::ui
