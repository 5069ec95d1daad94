/*
 * Joins a message and its fields into one text line and hands it to spdlog at the level asked for.
 */
#include "auth/log.hpp"

#include <spdlog/spdlog.h>

namespace auth::log {
namespace {

// A value that is empty or holds a space, tab, quote or "=" is quoted: user="a b" beside ip=::1.
std::string line(std::string_view message, Fields fields) {
    std::string out(message);
    for (const auto& [k, v] : fields) {
        out += ' ';
        out += k;
        out += '=';
        const bool quote = v.empty() || v.find_first_of(" \t\"=") != std::string::npos;
        if (!quote) {
            out += v;
            continue;
        }
        out += '"';
        for (char c : v) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace

void info(std::string_view message, Fields fields) {
    // Passed as an argument, so that braces in the text are not read as format fields.
    spdlog::info("{}", line(message, fields));
}
void warn(std::string_view message, Fields fields) {
    spdlog::warn("{}", line(message, fields));
}
void error(std::string_view message, Fields fields) {
    spdlog::error("{}", line(message, fields));
}

}  // namespace auth::log
