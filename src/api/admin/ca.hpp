#pragma once
// The built-in CA's administrative routes.
#include "app_state.hpp"
#include "http/message.hpp"

namespace api::admin {

// POST /api/admin/ca/rotate?approval_request_id=...: spends the approval,
// then replaces the intermediate (memory, files, keystore, history).
http::Response rotate_intermediate(AppState& state, const http::Request& req);

}  // namespace api::admin
