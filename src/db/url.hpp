#pragma once
// Keeping database passwords out of error texts.
#include <string>

namespace db {

// `text` with every password that `url` carries (user information of a URI,
// a "password=" parameter, raw or percent-decoded) replaced by "***".
std::string redact_url_secrets(std::string text, const std::string& url);

}  // namespace db
