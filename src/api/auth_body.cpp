/*
 * Checks JSON request bodies by hand and reports each mismatch as a bad_request error whose
 * sentence names what was found and what was expected. read_object comes first, since the member
 * readers look up names in the object it returns. The errors travel as exceptions until a handler
 * passes them to error_response.
 */
#include "api/auth_body.hpp"

#include "http/envelope.hpp"

namespace api::detail {
namespace {

constexpr std::string_view kDeserialize =
    "Failed to deserialize the JSON body into the target type: ";

// Floats are tested before is_number, which is true for them too: 1.5 gives "floating point
// `1.5`", 7 gives "integer `7`". What is left at the end is an object.
std::string describe(const nlohmann::json& v) {
    if (v.is_string()) return "string " + v.dump();
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_number()) return "integer `" + v.dump() + "`";
    if (v.is_null()) return "null";
    if (v.is_array()) return "sequence";
    return "map";
}

// Being noreturn, it lets the readers use a value right after the check that would have refused
// it.
[[noreturn]] void bad(const std::string& text) {
    throw core::bad_request(text);
}

}  // namespace

http::Response error_response(const core::Error& e) {
    return http::ApiError::from_error(e).to_response();
}

nlohmann::json read_object(const http::Request& req) {
    const auto ct = req.header("content-type").value_or("");
    // Parameters are cut off, then blanks and letter case are evened out: "Application/JSON;
    // charset=utf-8" becomes "application/json".
    const auto media = ct.substr(0, ct.find(';'));
    std::string lower;
    for (char c : media)
        if (c != ' ' && c != '\t') lower.push_back(static_cast<char>(std::tolower(c)));
    // Types such as "application/problem+json" are accepted as well. The size test keeps size() -
    // 5 from wrapping around on short text.
    const bool json_type =
        lower == "application/json" || (lower.rfind("application/", 0) == 0 && lower.size() > 5 &&
                                        lower.compare(lower.size() - 5, 5, "+json") == 0);
    if (!json_type) bad("Expected request with `Content-Type: application/json`");
    nlohmann::json v;
    try {
        v = nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::exception& e) {
        bad(std::string("Failed to parse the request body as JSON: ") + e.what());
    }
    if (!v.is_object())
        bad(std::string(kDeserialize) + "invalid type: " + describe(v) + ", expected a map");
    return v;
}

std::string required_string(const nlohmann::json& obj, const char* name) {
    const auto it = obj.find(name);
    if (it == obj.end()) bad(std::string(kDeserialize) + "missing field `" + name + "`");
    if (!it->is_string())
        bad(std::string(kDeserialize) + name + ": invalid type: " + describe(*it) +
            ", expected a string");
    return it->get<std::string>();
}

std::optional<std::uint32_t> optional_u32(const nlohmann::json& obj, const char* name) {
    const auto it = obj.find(name);
    // An explicit null means the same as a missing member.
    if (it == obj.end() || it->is_null()) return std::nullopt;
    // The parser stores negative numbers as signed and the others as unsigned, so each is checked
    // in its own type before the cast. 4294967295 passes; 4294967296, -1 and 1.0 are refused.
    if (!it->is_number_integer() ||
        (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > 0xFFFFFFFFull))
        bad(std::string(kDeserialize) + name + ": invalid value: " + describe(*it) +
            ", expected u32");
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace api::detail
