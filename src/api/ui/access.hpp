#pragma once
// The Access page: operator accounts and MCP tokens.
//
// GET /access needs access_dashboard; POST /access/action needs manage_users
// (checked again in the handler once the body has been read).
#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::ui::access {

http::Response access_page(AppState& state, http::Request& req);
http::Response access_action(AppState& state, http::Request& req);

}  // namespace api::ui::access
