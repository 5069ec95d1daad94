/*
 * Tells whether a request comes from a page of another origin: Origin, or Referer without one, is
 * cut down to its authority and compared as text with Host, then perhaps with X-Forwarded-Host.
 */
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

bool from_another_origin(const Request& req, bool trust_forwarded_host) {
    auto named = req.header("origin");
    if (!named) named = req.header("referer");
    if (!named) return false;
    const auto from = url_authority(core::trim(*named));
    // An origin that is named but has no authority, such as "null", counts as foreign.
    if (!from) return true;
    const auto is_own = [&](const std::optional<std::string>& host) {
        return host && *from == core::ascii_lower(core::trim(*host));
    };
    if (is_own(req.header("host"))) return false;
    if (!trust_forwarded_host) return true;
    auto forwarded = req.header("x-forwarded-host");
    if (forwarded) forwarded = forwarded->substr(0, forwarded->find(','));
    return !is_own(forwarded);
}

}  // namespace http
