#include "http/origin.hpp"

#include "core/text.hpp"

namespace http {

std::optional<std::string> url_authority(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    auto rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.empty()) return std::nullopt;
    return core::ascii_lower(rest);
}

bool from_another_origin(const Request& req) {
    auto named = req.header("origin");
    if (!named) named = req.header("referer");
    if (!named) return false;
    const auto from = url_authority(core::trim(*named));
    const auto host = req.header("host");
    return !from || !host || *from != core::ascii_lower(core::trim(*host));
}

}  // namespace http
