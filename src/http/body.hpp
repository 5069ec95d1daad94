#pragma once
// The JSON body reader of the operator API: a malformed body answers 400 in
// the error envelope, like any other failure.
//
//   auto body = http::read_json<ManageAction>(req);   // throws http::ApiError
//
// The body has already been buffered by the listener, which refuses one
// over its limit with 413 before any handler runs.
#include <cstddef>
#include <string_view>

#include "core/json/read.hpp"
#include "http/envelope.hpp"
#include "http/message.hpp"

namespace http {

// True for "application/json" and any "application/<x>+json", parameters ignored.
bool is_json_content_type(std::string_view content_type);

// Bodies of a handful of fields (sign-in, access actions) are never larger.
inline constexpr std::size_t kSmallBodyLimit = 4 * 1024;
inline constexpr const char* kBodyTooLargeMessage =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr const char* kBodyBudgetMessage =
    "Too many request bodies are arriving at once; try again shortly";

// Throws ApiError (400) unless the content type is JSON.
void check_json_content_type(const Request& req);
// Throws ApiError (413) when the body is over kSmallBodyLimit.
void check_small_body(const Request& req);

// "Failed to parse the request body as JSON: " and the reader's text.
ApiError syntax_error(const json::ReadError& e);
// "Failed to deserialize the JSON body into the target type: " and the reader's text.
ApiError deserialize_error(const json::ReadError& e);

// The body read once with the strict reader: a broken body and a body of the
// wrong shape are told apart by their texts.
template <class T>
T read_json(const Request& req) {
    check_json_content_type(req);
    try {
        return json::parse<T>(req.body);
    } catch (const json::ReadError& e) {
        throw e.syntax() ? syntax_error(e) : deserialize_error(e);
    }
}

// read_json for a body of a handful of fields: 413 past kSmallBodyLimit,
// before anything is parsed.
template <class T>
T read_small_json(const Request& req) {
    check_small_body(req);
    return read_json<T>(req);
}

}  // namespace http
