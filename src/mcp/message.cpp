/*
 * Sorts one POST body into a call to answer, a message that needs no answer, or a refusal. The
 * checks run from the outside in, so the later ones can rely on having a JSON object.
 */
#include "mcp/message.hpp"

#include "core/json/read.hpp"

namespace mcp {

using nlohmann::json;

Message read_message(std::string_view body) {
    json message;
    try {
        // The leading :: picks the project's own reader instead of the nlohmann alias json.
        message = ::json::parse<json>(body);
    } catch (const ::json::ReadError& e) {
        if (e.too_deep()) return Refusal{400, kInvalidRequest, "Invalid Request", nullptr};
        return Refusal{400, kParseError, "Parse error", nullptr};
    }
    if (!message.is_object()) return Refusal{400, kInvalidRequest, "Invalid Request", nullptr};

    const auto method = message.find("method");
    const auto id = message.find("id");
    if (method == message.end()) {
        if (id != message.end() && (message.contains("result") || message.contains("error")))
            return NoAnswer{};
        return Refusal{400, kInvalidRequest, "Invalid Request", nullptr};
    }
    if (!method->is_string() || message.value("jsonrpc", json()) != "2.0")
        return Refusal{400, kInvalidRequest, "Invalid Request", id != message.end() ? *id : json()};
    // Only an absent id makes a notification; "id": null goes on to the type check below and is
    // refused, as is 1.5.
    if (id == message.end()) return NoAnswer{};
    if (!id->is_string() && !id->is_number_integer())
        return Refusal{400, kInvalidRequest, "Invalid Request", nullptr};
    return Call{*id, method->get<std::string>(), message.value("params", json::object())};
}

}  // namespace mcp
