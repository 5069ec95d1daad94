#pragma once
// The 200 answers of the operator API's routes.
#include <string>

#include "dto/text.hpp"
#include "http/message.hpp"

namespace api::ui {

// A payload type of the views, written compactly in its declared order.
template <class T>
http::Response answer(const T& payload) {
    return http::Response::text(200, dto::to_text(payload), "application/json");
}

// {"status":"ok"}
inline http::Response ok() {
    return http::Response::text(200, R"({"status":"ok"})", "application/json");
}

}  // namespace api::ui
