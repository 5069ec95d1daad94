#include "http/body.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace http {
namespace {

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The JSON library prefixes its texts with "[json.exception.parse_error.101] ".
std::string without_library_tag(std::string text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

struct SyntaxCheck : nlohmann::json_sax<nlohmann::json> {
    std::optional<std::string> error;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }
};

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    std::string media = lower_trimmed(content_type.substr(0, content_type.find(';')));
    if (media == "application/json") return true;
    constexpr std::string_view app = "application/";
    if (!media.starts_with(app)) return false;
    std::string_view sub = std::string_view(media).substr(app.size());
    return sub.size() > 5 && sub.ends_with("+json") && sub.find('/') == std::string_view::npos;
}

std::string_view checked_json_body(const Request& req) {
    auto ct = req.header("content-type");
    if (!ct || !is_json_content_type(*ct))
        throw ApiError::bad_request("Expected request with `Content-Type: application/json`");
    // Syntax only here, without building a tree; the typed reader checks the rest.
    SyntaxCheck check;
    nlohmann::json::sax_parse(req.body, &check);
    if (check.error)
        throw ApiError::bad_request("Failed to parse the request body as JSON: " +
                                    without_library_tag(*check.error));
    return req.body;
}

ApiError deserialize_error(const json::ReadError& e) {
    return ApiError::bad_request(
        std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
}

}  // namespace http
