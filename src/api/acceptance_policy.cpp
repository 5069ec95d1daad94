/*
 * Serves the signer's public key PEM from the application state, or logs an error and answers 500
 * when the state holds no signer; the null check must come before the signer is dereferenced.
 */
#include "api/acceptance_policy.hpp"

#include <nlohmann/json.hpp>

#include "runtime/api_ui_log_target.hpp"
#include "core/logging.hpp"
#include "services/acceptance_policy/signer.hpp"

namespace api::acceptance_policy {

http::Response signer_public_key(const AppState& state) {
    if (!state.acceptance_policy_signer) {
        logging::error(ui::kLogTarget,
                       "acceptance-policy signer endpoint hit with no signer provisioned");
        return http::Response::json(
            500, nlohmann::json{{"error", "acceptance-policy signer unavailable"}});
    }
    return http::Response::text(200, state.acceptance_policy_signer->verifying_public_key_pem(),
                                "application/x-pem-file");
}

}  // namespace api::acceptance_policy
