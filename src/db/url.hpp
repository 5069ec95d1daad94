#pragma once
// Keeping database passwords out of error texts.
#include <string>

namespace db {

// `text` with every password that `url` carries (user information of a URI
// up to its last "@", a "password=" parameter, raw or percent-decoded)
// replaced by "***", and so are the pieces of it that libpq quotes when it
// cuts a URI at a "/", "?", "@" or ":" inside the password (a piece under
// four characters only where it stands quoted).
std::string redact_url_secrets(std::string text, const std::string& url);

}  // namespace db
