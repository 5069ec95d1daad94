#include "http/log.hpp"

#include <spdlog/spdlog.h>

namespace http::detail {
namespace {

// Values with blanks, quotes or '=' are quoted so the line stays parseable.
void append_value(std::string& out, std::string_view v) {
    bool plain = !v.empty() && v.find_first_of(" \t\"=\\\n\r") == std::string_view::npos;
    if (plain) {
        out += v;
        return;
    }
    out += '"';
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\r') {
            out += "\\r";
            continue;
        }
        out += c;
    }
    out += '"';
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warn:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

void log_event(Level level, std::string_view message, std::initializer_list<Field> fields) {
    auto lvl = to_spdlog(level);
    if (!spdlog::should_log(lvl)) return;
    std::string line(message);
    for (const auto& [k, v] : fields) {
        line += ' ';
        line += k;
        line += '=';
        append_value(line, v);
    }
    spdlog::log(lvl, "{}", line);
}

}  // namespace http::detail
