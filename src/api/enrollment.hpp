#pragma once
// The enrollment API: token-and-CSR enrollment of a Vesko on the enrollment
// listener, the public CA certificate routes and the operator's token route.
//
// Errors are answered as {"error": text}, not in the operator envelope.
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace enrollment {

// POST /enroll on the enrollment listener: checks the token, the agent it
// may enroll (a new host name with a standard token, the bound agent's own
// with a re-enrollment token), the usage and the CSR before anything is
// written; then consumes the token, provisions the binding, issues the
// certificate (ending what it supersedes) and answers with it, a
// re-enrollment token and the signed acceptance policy.
http::Response enroll(AppState& state, const http::Request& req);

// GET /api/ca/root and /api/ca/chain (Vesko REST listener, no caller check):
// the built-in CA's root, and its intermediate followed by the root, in PEM.
http::Response root_cert(AppState& state);
http::Response chain_cert(AppState& state);
// The chain of the current or a retired, still valid intermediate, named by
// its pin fingerprint: where each leaf's AIA caIssuers points.
http::Response issuer_chain_cert(AppState& state, const std::string& fingerprint);

// POST /api/ca/token (behind the manage_fleet gate): a new standard token
// in the UUID form, shown this once; any request body is ignored.
http::Response create_token(AppState& state);

}  // namespace enrollment
