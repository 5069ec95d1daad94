#pragma once
// The one JSON-RPC message of an MCP POST body, read before anything copies
// it: the strict reader bounds its nesting, so no body can exhaust a stack.
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// A request to answer: its id, method and parameters (an empty object when it has none).
struct Call {
    nlohmann::json id;
    std::string method;
    nlohmann::json params;
};
// A notification, or a response to something the server asked: answered 202.
struct NoAnswer {};
// The JSON-RPC failure to answer instead, with its HTTP status.
struct Refusal {
    unsigned status;
    int code;
    std::string message;
    nlohmann::json id;
};
using Message = std::variant<Call, NoAnswer, Refusal>;

// Text that is no JSON is a parse error; JSON nested past the reader's depth,
// or no JSON-RPC request, is an invalid request (400 each).
Message read_message(std::string_view body);

}  // namespace mcp
