#pragma once
// One log line per event: the message, then key=value fields.
// Private to the HTTP layer until the shared logging module takes over.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace http::detail {

enum class Level { debug, info, warn, error };

using Field = std::pair<std::string_view, std::string>;

void log_event(Level level, std::string_view message, std::initializer_list<Field> fields);

}  // namespace http::detail
