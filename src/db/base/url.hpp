#pragma once
// Keeping database passwords out of error texts.
#include <optional>
#include <string>

namespace db {

// `text` with every password that `url` carries (user information of a URI
// up to its last "@", a "password=" parameter, raw or percent-decoded)
// replaced by "***", and so are the pieces of it that libpq quotes when it
// cuts a URI at a "/", "?", "@" or ":" inside the password (a piece under
// four characters only where it stands quoted).
std::string redact_url_secrets(std::string text, const std::string& url);

// A URI-form connection URL without its password (the ":secret" of the user
// information and any "password" query parameter), and that password,
// percent-decoded, for a client tool's PGPASSWORD.
struct UrlWithoutPassword {
    std::string url;
    std::optional<std::string> password;
};
UrlWithoutPassword split_url_password(const std::string& url);

}  // namespace db
