#pragma once
#include <string>
#include <string_view>

#include "api/ui/settings/arms.hpp"

namespace api::ui::settings {

// The trimmed value when it holds "://"; else 400 "{label} must be an
// absolute URL".
std::string require_url(std::string_view value, std::string_view label);

}  // namespace api::ui::settings
