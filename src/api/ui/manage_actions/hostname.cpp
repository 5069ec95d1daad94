/*
 * Checks a typed host name label by label and words the refusal that quotes it back.
 */
#include "api/ui/manage_actions/hostname.hpp"

#include "core/json/text.hpp"

namespace api::ui::manage_actions {

namespace {

bool label_ok(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool is_valid_hostname(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    if (name.find('.') == std::string_view::npos) return false;
    while (true) {
        const auto dot = name.find('.');
        // Without a further dot, substr takes all that is left, so the last label is checked
        // before the loop returns. "a.example." yields "a", "example" and an empty label, which
        // fails, so a trailing dot is refused.
        if (!label_ok(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

std::string quoted_literal(std::string_view raw) {
    return json::detail::debug_string(raw);
}

std::string invalid_hostname_message(std::string_view raw) {
    return quoted_literal(raw) +
           " is not a valid hostname - letters, digits, hyphens and dots only, no port or path";
}

}  // namespace api::ui::manage_actions
