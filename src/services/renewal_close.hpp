#pragma once
// The one close of a renewal, whichever road proved its install (report
// intake, an acknowledgement, the deployment verification worker, the
// sweep): the renewal store's closing check, the close's one feed entry,
// the retirement of deployments nobody needs to probe any more, and the
// replacement report to the ACME CA.
#include <optional>
#include <string>

#include "db/renewals/renewals.hpp"
#include "runtime/app_state.hpp"

namespace services::renewal {

// What proved the install before the closing check runs.
enum class CloseProof {
    // Only the closing check's own observation of the installed certificate.
    observation,
    // A deployment probe saw the installed certificate served: the renewal
    // is verified by it first.
    deployment_probe,
};

// The closing check (`try_close_renewal_after_install`). When it takes the
// renewal from before verification to "verified" or "closed", one feed
// entry says so; a closed renewal's pending deployments are retired; a
// settled renewal's replacement report is made (or scheduled). Returns the
// check's answer; throws what the check (or the probe's verified write)
// throws. Feed, retirement and report failures are logged, never thrown.
std::optional<std::string> close_after_install(AppState& state, const core::RenewalId& renewal_id,
                                               CloseProof proof = CloseProof::observation);

// For a verified or closed renewal not yet reported, reports the replaced
// certificate through the default ACME account and merges the outcome into
// the renewal's metadata (its own three members only). Throws the report's
// (or the write's) failure.
void maybe_mark_ari_replaced_for_renewal(AppState& state, const db::renewals::RenewalRow& renewal);

// Makes the replacement reports the closes left due, one at a time; with
// `with_errors` also retries those whose last report failed. Each failure
// is logged. At most `limit` renewals.
void report_outstanding_replacements(AppState& state, bool with_errors, std::int64_t limit = 100);

}  // namespace services::renewal
