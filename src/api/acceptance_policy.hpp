#pragma once
// GET /ca/acceptance-policy/signer on the Vesko REST listener: the PEM of
// the key that verifies the signed acceptance policy (the key the Veskos
// pin). No sign-in; answered from memory.
#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::acceptance_policy {

// 200 "application/x-pem-file"; without a provisioned signer an ERROR line
// and 500 {"error":"acceptance-policy signer unavailable"}.
http::Response signer_public_key(const AppState& state);

}  // namespace api::acceptance_policy
