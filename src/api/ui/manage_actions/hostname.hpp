#pragma once
// The host-name rule of names an operator types in by hand (add endpoint,
// wildcard hosts). Stricter than the wire check: at least two labels, lower
// case only (callers lower-case first), no wildcard.
#include <string>
#include <string_view>

namespace api::ui::manage_actions {

// 1 to 253 bytes, at least one ".", labels of 1 to 63 bytes of a-z, 0-9 and
// "-", none starting or ending with "-".
bool is_valid_hostname(std::string_view name);

// `raw` as a quoted literal (a double quote, a backslash and control
// characters escaped by a backslash), as refusals quote what was typed.
std::string quoted_literal(std::string_view raw);

// The refusal of a host name that breaks the rule; `raw` is the name as
// typed, trimmed but not lower-cased.
std::string invalid_hostname_message(std::string_view raw);

}  // namespace api::ui::manage_actions
