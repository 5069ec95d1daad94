#pragma once
// The reader of URL-encoded form bodies (what a browser posts from a plain
// HTML form).
#include <map>
#include <string>

#include "http/message.hpp"

namespace http {

// An application/x-www-form-urlencoded body as field name to value ("+" a
// blank; a later field of the same name wins). Throws ApiError 415 for
// another content type, 400 "Failed to deserialize form body" for bad
// percent-encoding.
std::map<std::string, std::string> read_form(const Request& req);

}  // namespace http
