#pragma once
// The internal CA page: the built-in CA's subject and URL, the crypto
// posture and the certificates the CA issued; the issue action (queues an
// internal_ca command for the Vesko serving the host) and the revoke action.
//
// GET /internal-ca needs access_dashboard. POST /internal-ca/action is let
// in with either issue_certificates or revoke_certificates; once the body is
// read the handler asks for the one the action needs.
#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::ui::internal_ca {

http::Response internal_ca_page(AppState& state, http::Request& req);
http::Response internal_ca_action(AppState& state, http::Request& req);

// The root certificate's subject; none when there is no CA or it cannot be read.
std::optional<std::string> read_root_subject(const AppState& state);

}  // namespace api::ui::internal_ca
