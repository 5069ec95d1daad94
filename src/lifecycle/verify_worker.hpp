#pragma once
// The deployment verification worker: every 30 s it takes up to 10 due
// pending deployments, probes each endpoint and compares what it serves
// with what was deployed. A match goes to the verified close; a mismatch
// or failed probe is retried with back-off and given up after ten attempts;
// without a scanner on this host the Vesko's acknowledgement is accepted.
//
// Threading: one thread of its own, since every probe waits on the scanner
// for up to 30 s; items run one after another.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_state.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "services/replica.hpp"

namespace lifecycle::verify {

inline constexpr std::int32_t kMaxAttempts = 10;
inline constexpr std::int64_t kMaxRetryDelaySecs = 1800;

// base × 2^attempt (attempt limited to 0..32), saturating, at most 1800.
std::int64_t retry_delay_secs(std::int32_t base, std::int32_t attempt);
// "60 seconds" below 90, else rounded minutes: "16 minutes".
std::string humanize_delay(std::int64_t secs);

// What proves that the endpoint serves the deployed certificate: a probe
// (scan id and score), or for a wildcard anchor the Vesko's acknowledgement
// (`probed` false: the deployment is recorded "not_probed", with no served
// fingerprint, and only the renewal's own closing check may verify it).
struct VerifiedProof {
    db::cert_deployments::CertDeploymentRow deployment;
    std::string served_fingerprint;
    std::optional<std::string> scan_id;
    std::optional<std::int32_t> score;
    bool renewal_already_settled = false;
    bool probed = true;
};

// A deployment no probe saw; terminal, and open to the operator's retry.
inline constexpr std::string_view kNotProbed = "not_probed";
// Excluded names that the renewed certificate of `anchor` no longer carries,
// last seen serving a certificate of its subject, are removed from the
// fleet; returns them in the order examined. A failure part-way returns
// the error; names removed before it stay removed.
std::vector<std::string> reconcile_excluded_names(AppState& state, const std::string& anchor);

// The Vesko whose renewal produced the deployment: its renewal's serving's
// agent, else the row's own agent (also when that read fails).
std::optional<std::string> resolve_owner_agent(db::Pool& pool,
                                               const db::cert_deployments::CertDeploymentRow& d);
// The renewed certificate for each other Vesko that holds its predecessor
// and not it, one per agent; never fails (failed reads are logged).
std::vector<services::replica::ReplicaDispatch> deliver_to_replicas(
    AppState& state, const db::cert_deployments::CertDeploymentRow& d);

// Only the deployment mark and the renewal settle can fail it; everything
// after them is best effort and never undoes the verdict.
void finalize_verified(AppState& state, const VerifiedProof& proof);

void reschedule_or_finish_terminal(AppState& state,
                                   const db::cert_deployments::CertDeploymentRow& d,
                                   const std::string& verdict, const std::string& error,
                                   const std::optional<std::string>& served_fingerprint,
                                   const std::optional<std::string>& scan_id);
void verify_one(AppState& state, const db::cert_deployments::CertDeploymentRow& d);
// Throws only when the due rows cannot be listed.
void sweep_once(AppState& state);

// The operator's retry of a renewal's finished verification: a fresh
// pending row copying the newest one, due after its grace. Refusals are
// typed; database failures throw.
enum class RetryRefusal {
    renewal_not_found,
    not_awaiting_verification,
    no_deployment_record,
    not_retryable,
    rate_limited,
};
std::string_view refusal_text(RetryRefusal r);
struct RetryOutcome {
    std::optional<std::string> deployment_id;
    std::optional<RetryRefusal> refusal;
};
RetryOutcome retry_latest_deployment(AppState& state, const core::RenewalId& renewal_id);

inline constexpr std::uint32_t kReconcileEvery = 20;
// One pass of the loop: the sweep, then on passes 0, 20, 40, … the
// covered-adoption reconciliation. Logs its failures; never throws.
void run_pass(AppState& state, std::uint32_t pass);
// Logs that the worker started, then runs it on a thread of its own: a
// pass at once, then one 30 s after each pass. The line is written before
// this returns, so the start-up lines keep their order.
void start(AppStatePtr state);

}  // namespace lifecycle::verify
