#pragma once
// The deployment verification queue: after an install the Ostrel queues a
// `cert_deployments` row saying which serving must serve which certificate,
// and from when on it may be probed. The queue is the set of pending rows.
#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/renewals/renewals.hpp"
#include "db/inventory/servings.hpp"

namespace lifecycle {

// The serving a renewal belongs to: the newest scan of its target, else its
// own host name and port, else a serving whose id is the target. Never fails.
std::optional<db::servings::Serving> lookup_fleet_for_renewal(AppState& state,
                                                              const db::renewals::RenewalRow& r);

}  // namespace lifecycle

namespace lifecycle::verify {

// "sha256:" and the lower-case hex digits; none when no digit is left.
std::optional<std::string> normalize_sha256_fingerprint(std::string_view text);
// The normal form of the SHA-256 of the certificate's DER; throws on text
// that is not a PEM certificate.
std::string fingerprint_from_cert_pem(std::string_view pem);

void emit_update(AppState& state, const db::cert_deployments::CertDeploymentRow& row,
                 const std::string& status);
void emit_pending_by_parts(AppState& state, const std::string& deployment_id,
                           const std::string& renewal_id, const std::string& hostname);

// Queues one pending deployment and returns its id; none when the renewal
// has no fleet asset. Throws on a fingerprint that normalises to nothing,
// a bad agent id or a failed insert.
std::optional<std::string> enqueue_pending_deployment(AppState& state,
                                                      const db::renewals::RenewalRow& renewal,
                                                      const std::string& deployed_fingerprint,
                                                      const std::optional<std::string>& issued_serial);

}  // namespace lifecycle::verify
