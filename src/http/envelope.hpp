#pragma once
// The operator error envelope: {"error": text, "state": text or null, "refused": bool}.
//
// Handlers either return their payload or throw/return an ApiError. An
// unexpected core::Error becomes a 500 whose message is its outermost
// context only (the causes go to nobody but the log).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "http/message.hpp"

namespace http {

struct ApiError : std::exception {
    std::uint16_t status = 500;
    std::string message;
    std::optional<std::string> state;
    bool refused = false;

    ApiError() = default;
    ApiError(std::uint16_t s, std::string m) : status(s), message(std::move(m)) {}

    static ApiError bad_request(std::string message) { return {400, std::move(message)}; }
    static ApiError not_found(std::string message) { return {404, std::move(message)}; }
    static ApiError conflict(std::string message) { return {409, std::move(message)}; }

    // Replaces any earlier state; status, message and refused stay.
    ApiError& with_state(std::string s) & {
        state = std::move(s);
        return *this;
    }
    ApiError&& with_state(std::string s) && {
        state = std::move(s);
        return std::move(*this);
    }

    // A failure from inside the server. Internal errors are logged at ERROR
    // ("api/ui request failed", error = the whole chain "context: cause") and
    // answer 500 with the outermost context only; typed failures keep their message, state and refused flag and
    // take the status of their kind.
    static ApiError from_error(const core::Error& e);

    // {"error","state","refused"} in this order, compact.
    std::string body() const;
    Response to_response() const;
    const char* what() const noexcept override { return message.c_str(); }
};

// The answer for an exception escaping a handler: an ApiError as it is, a
// core::Error through from_error, anything else a logged 500 "internal error"
// (the client never sees the exception's text).
Response answer_for_exception(std::exception_ptr e, const Request& req);

// The status that answers a failure of this kind.
std::uint16_t status_for(core::ErrorKind kind);

}  // namespace http
