#pragma once
// JSON bodies of the auth endpoints and their error answers in the operator
// API's envelope. The body reading is private to these endpoints until the
// shared body reader is on main.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "http/message.hpp"

namespace api::detail {

// The envelope for a core::Error: its kind decides the status; an internal
// error answers 500 with its outermost context only (and is logged).
http::Response error_response(const core::Error& e);

// The body as a JSON object; throws core::Error(bad_request) with the
// reader's sentence when the content type, the syntax or the shape is wrong.
nlohmann::json read_object(const http::Request& req);
// Member readers; a missing or mistyped member throws bad_request.
std::string required_string(const nlohmann::json& obj, const char* name);
std::optional<std::uint32_t> optional_u32(const nlohmann::json& obj, const char* name);

}  // namespace api::detail
