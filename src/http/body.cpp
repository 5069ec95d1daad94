/*
 * Checks a request's content type and size and words the 400 answers for JSON that cannot be read.
 * The read_json templates call in here: for small bodies the size is checked first, then the
 * content type, and only then is the body parsed, with ReadError::syntax() choosing between the
 * two error builders.
 */
#include "http/body.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace http {
namespace {

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return core::ascii_lower(s);
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    std::string media = lower_trimmed(content_type.substr(0, content_type.find(';')));
    if (media == "application/json") return true;
    constexpr std::string_view app = "application/";
    if (!media.starts_with(app)) return false;
    std::string_view sub = std::string_view(media).substr(app.size());
    // "application/problem+json" passes; "application/+json" does not, because its subtype is just
    // the 5 characters of the suffix.
    return sub.size() > 5 && sub.ends_with("+json") && sub.find('/') == std::string_view::npos;
}

void check_json_content_type(const Request& req) {
    auto ct = req.header("content-type");
    // A missing header is refused like a wrong one.
    if (!ct || !is_json_content_type(*ct))
        throw ApiError::bad_request("Expected request with `Content-Type: application/json`");
}

void check_small_body(const Request& req) {
    // A body of exactly 4096 bytes still passes.
    if (req.body.size() > kSmallBodyLimit) throw ApiError(413, kBodyTooLargeMessage);
}

ApiError syntax_error(const json::ReadError& e) {
    return ApiError::bad_request(std::string("Failed to parse the request body as JSON: ") +
                                 e.what());
}

ApiError deserialize_error(const json::ReadError& e) {
    return ApiError::bad_request(
        std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
}

}  // namespace http
