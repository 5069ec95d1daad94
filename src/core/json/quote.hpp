#pragma once
// A text quoted the way the reader's messages quote it.
#include <string>
#include <string_view>

namespace json {

// In double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s);

}  // namespace json
