/*
 * Checks a host name label by label, peeling each one off the front of a view, so no text is
 * copied.
 */
#include "validate/validate.hpp"

namespace wire::validate {
namespace {

bool label_ok(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool is_valid_hostname(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name.size() >= 2 && name.substr(0, 2) == "*.") name.remove_prefix(2);
    while (true) {
        auto dot = name.find('.');
        // With no dot left, substr(0, npos) takes the whole rest. "a." leaves an empty last label,
        // which label_ok refuses.
        if (!label_ok(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

}  // namespace wire::validate
