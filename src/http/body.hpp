#pragma once
// The JSON body reader of the operator API: a malformed body answers 400 in
// the error envelope, like any other failure.
//
//   auto body = http::read_json<ManageAction>(req);   // throws http::ApiError
//
// The body has already been buffered by the listener, which refuses one
// over its limit with 413 before any handler runs.
#include <string_view>

#include "core/json/read.hpp"
#include "http/envelope.hpp"
#include "http/message.hpp"

namespace http {

// True for "application/json" and any "application/<x>+json", parameters ignored.
bool is_json_content_type(std::string_view content_type);

// Checks the content type and that the body is one well-formed JSON value;
// returns the body text. Throws ApiError (400) otherwise.
std::string_view checked_json_body(const Request& req);

// "Failed to deserialize the JSON body into the target type: " and the reader's text.
ApiError deserialize_error(const json::ReadError& e);

template <class T>
T read_json(const Request& req) {
    std::string_view text = checked_json_body(req);
    try {
        return json::parse<T>(text);
    } catch (const json::ReadError& e) {
        throw deserialize_error(e);
    }
}

}  // namespace http
