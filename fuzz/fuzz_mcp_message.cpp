// The MCP transport's reading of a POST body on arbitrary text: it yields a
// call, a message needing no answer or a refusal, and what it yields can be
// copied and written as the transport does; anything else (an exception, a
// crash, a sanitizer report, a stack overflow) is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "mcp/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto message = mcp::read_message(body);
    if (auto* call = std::get_if<mcp::Call>(&message)) {
        const nlohmann::json copy = call->params;
        (void)nlohmann::json{{"id", call->id}, {"params", copy}}.dump();
    } else if (auto* refused = std::get_if<mcp::Refusal>(&message)) {
        if (refused->status != 400) __builtin_trap();
        (void)refused->id.dump();
    }
    return 0;
}
