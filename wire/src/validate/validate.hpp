#pragma once
// The host name check shared by the server and its agents.
#include <string_view>

namespace wire::validate {

// True when `name` may stand as a DNS host name, optionally behind one
// leading "*." wildcard label. Lengths are in bytes; nothing is trimmed or
// lower-cased.
bool is_valid_hostname(std::string_view name);

}  // namespace wire::validate
