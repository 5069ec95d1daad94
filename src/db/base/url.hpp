#pragma once
// Keeping database passwords out of error texts.
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// `url` with each parameter added that it does not set itself: as query
// parameters of a URI ("?" inside the password is no query), as "key=value"
// words of a keyword/value string.
std::string with_url_params(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace db
