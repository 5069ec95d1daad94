#include "api/ui/manage_actions/hostname.hpp"

#include <cstdio>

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

void append_code_point(std::string& out, unsigned cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
}

}  // namespace

bool is_valid_hostname(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    if (name.find('.') == std::string_view::npos) return false;
    while (true) {
        const auto dot = name.find('.');
        if (!label_ok(name.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

std::string quoted_literal(std::string_view raw) {
    std::string out = "\"";
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_code_point(out, c);
        } else if (c == 0xc2 && i + 1 < raw.size() &&
                   static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(raw[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the C1 controls.
            append_code_point(out, static_cast<unsigned char>(raw[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string invalid_hostname_message(std::string_view raw) {
    return quoted_literal(raw) +
           " is not a valid hostname - letters, digits, hyphens and dots only, no port or path";
}

}  // namespace api::ui::manage_actions
