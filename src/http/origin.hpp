#pragma once
// Where a browser says a request comes from. A page of another origin (another
// port or host, a sibling subdomain) can make a signed-in browser send
// requests with its cookie; its Origin, or its Referer, names that page.
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

inline constexpr const char* kCrossOriginMessage = "Cross-origin request refused";

// The host and port (lower case, as written) of an absolute URL; none for
// "null" or a text without "scheme://".
std::optional<std::string> url_authority(std::string_view url);

// True when the request's Origin, or without one its Referer, names another
// host and port than its Host header (the server's own origin as the browser
// addressed it) and, behind a trusted proxy, than the first X-Forwarded-Host.
// A request naming neither is from no other origin.
bool from_another_origin(const Request& req, bool trust_forwarded_host);

}  // namespace http
