#pragma once
// The built-in CA's administrative routes.
#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::admin {

// GET /api/admin/ca/info: the CA client's information as it is. A CA
// error answers {"error": its display text}: 501 when the CA is
// unavailable, 500 otherwise.
http::Response ca_info(AppState& state, const http::Request& req);
// POST /api/admin/ca/reload-intermediate: {"status":"reloaded"}, or the
// same error answers.
http::Response reload_intermediate(AppState& state, const http::Request& req);

// POST /api/admin/ca/rotate?approval_request_id=...: spends the approval,
// then replaces the intermediate (memory, files, keystore, history).
http::Response rotate_intermediate(AppState& state, const http::Request& req);

}  // namespace api::admin
