#pragma once
// Structured log lines of the auth modules: message, then key=value fields.
// Never pass a secret (password, raw token, cookie) as a field.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace auth::log {

using Fields = std::initializer_list<std::pair<std::string_view, std::string>>;

void info(std::string_view message, Fields fields = {});
void warn(std::string_view message, Fields fields = {});
void error(std::string_view message, Fields fields = {});

}  // namespace auth::log
