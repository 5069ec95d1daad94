/*
 * Checks whether endpoints serve the certificates that were installed on them, then closes,
 * retries or gives up the verification. Control runs from the thread made in start through
 * run_pass and sweep_once to verify_one, which either ends a row itself or passes it to
 * finalize_verified or reschedule_or_finish_terminal. Progress lives in the deployment rows
 * (status, attempt count, next due time); the loop itself carries only a pass counter. A verdict
 * is written to its row before the feed entries and webhooks that report it. The operator's retry
 * works outside the loop: it inserts a new pending row for a later sweep to find.
 */
#include "lifecycle/verify_worker.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "activity/activity.hpp"
#include "services/probe/probe.hpp"
#include "lifecycle/probe_siblings.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/certificates/lineage.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/renewals/renewals.hpp"
#include "lifecycle/covered_adoption.hpp"
#include "renewal/verify.hpp"
#include "manage_domain/renewal.hpp"
#include "notifications/webhook_queue.hpp"
#include "services/commands.hpp"
#include "services/renewal_close.hpp"
#include "services/replica.hpp"

namespace lifecycle::verify {

namespace {

namespace cd = db::cert_deployments;
constexpr std::string_view kTarget = "lifecycle::verify";
// Items of a sweep run one after another, so this limits how long one pass can hold the thread.
// Due rows beyond it wait for a later pass.
constexpr std::int64_t kBatch = 10;
constexpr auto kPassPeriod = std::chrono::seconds(30);

// The fallback is a function-local static, so the returned reference stays valid after the call.
// The other branch is valid for as long as the state keeps its clock.
const core::Clock& clock_of(const AppState& state) {
    static const core::SystemClock system;
    if (state.clock) return *state.clock;
    return system;
}

// Same text format as the due times written on a reschedule or an operator's retry, which the
// sweep's query is asked to compare with this value.
std::string now_text(const AppState& state) {
    return core::format_canonical(clock_of(state).now());
}

void emit_activity(AppState& state, activity::Severity severity, activity::EventCategory category,
                   std::string message, const std::string& hostname,
                   nlohmann::ordered_json metadata) {
    // Without an activity feed the entry is dropped silently, so callers need no check of their
    // own.
    if (!state.activity) return;
    state.activity->emit_event(severity, category, std::move(message), hostname, std::nullopt,
                               std::move(metadata));
}

// The renewal's newest deployment decides which webhook, if any, is due.
void queue_latest_webhook(AppState& state, const core::RenewalId& renewal_id) {
    // Runs when the verdict is already stored, so an error here is swallowed. Were it to escape,
    // finalize_verified would skip the replica deliveries and sibling probes that follow.
    try {
        if (auto latest = cd::get_latest_for_renewal(*state.pool, renewal_id))
            notifications::queue_deployment_webhook(*state.pool, *latest, clock_of(state));
    } catch (const std::exception&) {
    }
}

// The renewal's status as the one close leaves it. Without a probe only
// the renewal's own closing check (an observation of the installed
// certificate) may move it on.
std::string settle_renewal(AppState& state, const core::RenewalId& renewal_id, bool probed) {
    // The matching probe is handed to the close as its proof. If the close returns no status, the
    // renewal is reported as "verified".
    if (probed)
        return services::renewal::close_after_install(
                   state, renewal_id, services::renewal::CloseProof::deployment_probe)
            .value_or("verified");
    // Read before the close, because this is the status to report when the close returns none. A
    // wildcard renewal in "installed" that nothing has yet observed is thus still announced as
    // "installed".
    auto row = db::renewals::get_renewal(*state.pool, renewal_id);
    const std::string status = row ? row->status : "installed";
    return services::renewal::close_after_install(state, renewal_id).value_or(status);
}

// One feed entry for a deployment no probe will check.
void announce_not_probed(AppState& state, const cd::CertDeploymentRow& d, const std::string& why) {
    nlohmann::ordered_json meta;
    meta["deployment_id"] = d.id;
    meta["renewal_id"] = d.renewal_id;
    meta["status"] = std::string(kNotProbed);
    emit_activity(state, activity::Severity::Warning, activity::EventCategory::Renewal,
                  "Deployment not probed for `" + d.hostname + "` - " + why, d.hostname,
                  std::move(meta));
}

// Each sibling's own Vesko is asked for an internal scan of it.
void request_sibling_scans(AppState& state, db::certificates::GroupNames& groups,
                           const std::string& via) {
    for (const auto& t : probe::certificate_sibling_targets(*state.pool, groups, via)) {
        std::optional<std::string> agent;
        // Lookup and dispatch are caught separately inside the loop, so a failure costs one
        // sibling its scan and the rest are still asked.
        try {
            // The lookup is an optional callback. When it is unset, `agent` stays empty and the
            // sibling is skipped just as if no active agent had been found.
            if (state.find_agent_for_domain) agent = state.find_agent_for_domain(t.hostname);
        } catch (const std::exception& e) {
            logging::warn(kTarget, "post-renewal internal scan skipped: agent lookup failed",
                          {{"hostname", t.hostname}, {"via", via}, {"error", e.what()}});
            continue;
        }
        if (!agent) {
            logging::info(kTarget, "post-renewal internal scan skipped: no active Vesko",
                          {{"hostname", t.hostname}, {"via", via}});
            continue;
        }
        try {
            services::commands::dispatch(state, core::AgentId::stored(*agent),
                                         wire::command::v1::ScanTarget{t.hostname, t.port});
            logging::info(kTarget, "requested a post-renewal internal scan for a SAN sibling",
                          {{"hostname", t.hostname}, {"via", via}});
        } catch (const std::exception& e) {
            logging::warn(kTarget, "post-renewal internal scan dispatch failed",
                          {{"hostname", t.hostname}, {"via", via}, {"error", e.what()}});
        }
    }
}

}  // namespace

std::int64_t retry_delay_secs(std::int32_t base, std::int32_t attempt) {
    // The limit is applied before the shift, because shifting a 64-bit value by a negative count
    // or by 64 and more is undefined.
    const int exponent = attempt <= 0 ? 0 : (attempt > 32 ? 32 : attempt);
    const std::int64_t factor = std::int64_t{1} << exponent;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(base), factor, &product))
        product = base < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
    // With base 60, attempts 1 to 4 give 120, 240, 480 and 960 seconds; attempt 5 would give 1920
    // and is cut to 1800. Only the upper end is limited, so base 0 gives 0 at every attempt and
    // the row is due again at once.
    return std::min(product, kMaxRetryDelaySecs);
}

std::string humanize_delay(std::int64_t secs) {
    if (secs < 90) return std::to_string(secs) + " seconds";
    // Adding 30 before the division rounds to the nearest minute: 149 gives 2 and 150 gives 3. The
    // smallest value that gets here, 90, already gives 2, so the plural is right.
    return std::to_string((secs + 30) / 60) + " minutes";
}

// An excluded name is removed only after three checks: it is not the anchor, the anchor's served
// certificate does not list it, and its own last served certificate has the same subject. If the
// anchor's certificate has subject S and names A and B, an excluded C goes only when C was also
// last seen with subject S. Comparisons ignore ASCII case.
std::vector<std::string> reconcile_excluded_names(AppState& state, const std::string& anchor) {
    namespace hr = db::hostname_records;
    auto& pool = *state.pool;
    std::vector<std::string> removed;
    const auto served = db::certificates::served_certificate_names(pool, anchor);
    // With no served certificate on record for the anchor, nothing shows which names the renewal
    // dropped, so nothing is removed.
    if (!served) return removed;
    const auto lower_anchor = core::ascii_lower(anchor);
    for (const auto& name : hr::excluded_renewal_names(pool)) {
        const auto lower = core::ascii_lower(name);
        if (lower == lower_anchor) continue;
        if (std::ranges::any_of(served->names,
                                [&](const auto& n) { return core::ascii_lower(n) == lower; }))
            continue;
        // A name with no served certificate on record, or with one of another subject, is not tied
        // to this renewal and stays.
        const auto there = db::certificates::served_certificate_names(pool, name);
        if (!there || core::ascii_lower(there->subject) != core::ascii_lower(served->subject))
            continue;
        // Read before the delete, since the audit and feed entries need the record's id and it
        // could not be looked up afterwards.
        const auto record = hr::get_by_hostname(pool, name);
        const auto counts = hr::delete_endpoint(pool, name);
        const std::optional<std::string> record_id =
            record ? std::optional<std::string>(record->id) : std::nullopt;
        // The endpoint is already deleted here. A failed audit write is therefore swallowed, and
        // the name is still announced and returned as removed.
        try {
            db::audit::insert_audit(
                pool, "fleet_endpoint_removed_from_certificate", std::string("system"), record_id,
                name + " removed: " + served->subject +
                    "'s certificate renewed without it (servings=" +
                    std::to_string(counts.servings) +
                    " hostname_records=" + std::to_string(counts.hostname_records) +
                    " inventory_assets=" + std::to_string(counts.inventory_assets) + ")");
        } catch (const std::exception&) {
        }
        if (state.activity)
            state.activity->emit_event(
                activity::Severity::Info, activity::EventCategory::Lifecycle,
                name + " was removed: " + served->subject + "'s certificate renewed without it",
                name, record_id);
        removed.push_back(name);
    }
    return removed;
}

std::optional<std::string> resolve_owner_agent(db::Pool& pool, const cd::CertDeploymentRow& d) {
    try {
        if (auto owner = cd::owner_agent_for_deployment(pool, d.id)) return owner;
    } catch (const std::exception&) {
    }
    // Reached both when the lookup finds no owner and when it throws. This value can be empty too,
    // and deliver_to_replicas then sends nothing.
    return d.agent_id;
}

// Resolves the deployed fingerprint to an identity, finds that identity's predecessor, and takes
// the predecessor's holders minus those already holding the new certificate. If X, Y and Z hold
// the old one and Y already has the new one, deliveries go to X and Z. A refused delivery comes
// back in its entry's `refusal`, which report_replica_deliveries reads.
std::vector<services::replica::ReplicaDispatch> deliver_to_replicas(
    AppState& state, const cd::CertDeploymentRow& d) {
    namespace certs = db::certificates;
    auto& pool = *state.pool;
    const auto owner = resolve_owner_agent(pool, d);
    if (!owner) return {};
    auto warn = [&](const char* message, const std::exception& e) {
        logging::warn(kTarget, message, {{"hostname", d.hostname}, {"error", e.what()}});
    };
    std::optional<certs::IdentityNames> identity;
    try {
        identity = certs::identity_for_fingerprint(pool, d.deployed_fingerprint);
    } catch (const std::exception& e) {
        warn("replica fan-out: could not resolve the certificate's identity", e);
        return {};
    }
    if (!identity) return {};
    std::vector<certs::ReplicaServing> current;
    try {
        current = certs::replica_servings(pool, identity->identity_key, *owner, identity->names);
    } catch (const std::exception& e) {
        // Unlike the other failed reads, this one does not end the fan-out. `current` stays empty,
        // so no holder is filtered out and an agent that already has the certificate may be sent
        // it again.
        warn("replica fan-out: could not query replica_servings for the successor identity", e);
    }
    std::optional<certs::Predecessor> previous;
    try {
        previous = certs::predecessor_identity(pool, identity->identity_key, identity->names);
    } catch (const std::exception& e) {
        warn("replica fan-out: could not resolve the certificate's predecessor identity", e);
        return {};
    }
    // Without a predecessor there are no holders of an older certificate to bring up to date.
    if (!previous) return {};
    std::vector<certs::ReplicaServing> holders;
    try {
        holders = certs::replica_servings(pool, previous->identity_key, *owner, previous->names);
    } catch (const std::exception& e) {
        warn("replica fan-out: could not query replica_servings for the predecessor identity", e);
        return {};
    }
    std::vector<services::replica::ReplicaDispatch> out;
    // Serves two purposes: seeded with the agents that have the new certificate, it excludes them,
    // and as holders are added it keeps an agent with several servings from getting more than one
    // delivery.
    std::vector<std::string> seen;
    for (const auto& c : current) seen.push_back(c.agent_id);
    for (const auto& h : holders) {
        if (std::ranges::find(seen, h.agent_id) != seen.end()) continue;
        seen.push_back(h.agent_id);
        out.push_back(services::replica::deliver_one(state, h, d.deployed_fingerprint, *owner,
                                                     d.renewal_id, std::nullopt));
    }
    return out;
}

namespace {

// Successes go to the log only, while refusals are gathered into a single feed entry for the whole
// fan-out. Two refusals read as "2 replicas", with their "name: reason" texts joined by "; ".
void report_replica_deliveries(AppState& state, const cd::CertDeploymentRow& d) {
    std::vector<std::string> failures;
    for (const auto& r : deliver_to_replicas(state, d)) {
        if (!r.refusal) {
            logging::info(kTarget, "dispatched the renewed certificate to a replica Vesko",
                          {{"vesko", r.vesko_name}, {"hostname", d.hostname}});
            continue;
        }
        logging::warn(kTarget, "replica certificate delivery failed",
                      {{"vesko", r.vesko_name}, {"hostname", d.hostname}, {"error", *r.refusal}});
        failures.push_back(r.vesko_name + ": " + *r.refusal);
    }
    if (failures.empty()) return;
    const auto count = failures.size() == 1 ? std::string("one replica")
                                            : std::to_string(failures.size()) + " replicas";
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    nlohmann::ordered_json meta;
    meta["hostname"] = d.hostname;
    meta["failures"] = failures;
    emit_activity(
        state, activity::Severity::Warning, activity::EventCategory::Lifecycle,
        "Renewed certificate not delivered to " + count + " for `" + d.hostname + "`. " + joined,
        d.hostname, std::move(meta));
}

}  // namespace

// Handles the probed and the wildcard case; `probed` selects the row's mark, the proof given to
// the close and the feed entry. The mark and the settle come first because the later steps report
// their results. An exception from either leaves those steps undone and, during a sweep, is logged
// by sweep_once.
void finalize_verified(AppState& state, const VerifiedProof& proof) {
    const auto& d = proof.deployment;
    if (proof.probed)
        cd::mark_verified(*state.pool, d.id, proof.served_fingerprint, proof.scan_id, proof.score,
                          now_text(state));
    else
        cd::mark_terminal(*state.pool, d.id, std::string(kNotProbed),
                          "wildcard anchor cannot be probed; not probed, the Vesko's install "
                          "acknowledgement stands",
                          std::nullopt, std::nullopt);
    if (!proof.probed)
        announce_not_probed(state, d,
                            "a wildcard name cannot be probed; the Vesko's install "
                            "acknowledgement stands.");
    const auto status = settle_renewal(state, d.renewal_id, proof.probed);
    // One group index for the whole close.
    db::certificates::GroupNames groups(*state.pool);
    adopt_covered_endpoints(*state.pool, groups, d.hostname);

    // Clean-up of excluded names is caught here so that its failure cannot hold back the updates,
    // webhook and deliveries below.
    try {
        if (auto removed = reconcile_excluded_names(state, d.hostname); !removed.empty())
            logging::info(kTarget,
                          "excluded names removed after their certificate renewed without them",
                          {{"via", d.hostname}, {"removed", nlohmann::json(removed).dump()}});
    } catch (const std::exception& e) {
        logging::warn(kTarget, "excluded-name reconcile failed",
                      {{"via", d.hostname}, {"error", e.what()}});
    }

    emit_update(state, d, proof.probed ? "verified" : std::string(kNotProbed));
    // Carries the status returned by the settle, not a fixed "verified": a wildcard's renewal may
    // still be "installed" at this point.
    if (state.dashboard)
        state.dashboard->send(events::RenewalStateChanged{d.renewal_id, d.hostname, status});
    // The unprobed case already has its warning entry from announce_not_probed, so each outcome
    // gets one verification entry in the feed.
    if (proof.probed) {
        nlohmann::ordered_json meta;
        meta["deployment_id"] = d.id;
        meta["renewal_id"] = d.renewal_id;
        meta["served_fingerprint"] = proof.served_fingerprint;
        emit_activity(state, activity::Severity::Success, activity::EventCategory::Renewal,
                      "Deployment verification succeeded for `" + d.hostname + "`", d.hostname,
                      std::move(meta));
    }
    // Reads the newest deployment back from the database, so it has to follow the mark above or it
    // would see the row without its verdict.
    queue_latest_webhook(state, d.renewal_id);
    report_replica_deliveries(state, d);

    // These probes run on the calling thread, so during a sweep the next due deployment waits for
    // them. Their errors arrive inside the outcomes and are only logged, leaving the anchor's
    // verdict as it is.
    for (const auto& o : probe::probe_certificate_siblings(state, groups, d.hostname)) {
        if (!o.error)
            logging::info(kTarget, "refreshed a SAN sibling's serving evidence after renewal",
                          {{"hostname", o.hostname}, {"via", d.hostname}});
        else
            logging::warn(kTarget, "SAN sibling could not be probed after renewal",
                          {{"hostname", o.hostname}, {"via", d.hostname}, {"error", *o.error}});
    }
    request_sibling_scans(state, groups, d.hostname);
}

// `attempt_count` holds the failures so far, so a stored 8 makes this attempt 9 and reschedules,
// while a stored 9 makes it attempt 10 and ends the row. With a grace of 60 seconds the nine waits
// are 120, 240, 480, 960 and five times 1800, which is 10800 seconds, or three hours, plus the
// time the sweeps take.
void reschedule_or_finish_terminal(AppState& state, const cd::CertDeploymentRow& d,
                                   const std::string& verdict, const std::string& error,
                                   const std::optional<std::string>& served_fingerprint,
                                   const std::optional<std::string>& scan_id) {
    const auto attempt = d.attempt_count + 1;
    if (attempt < kMaxAttempts) {
        const auto delay = retry_delay_secs(d.grace_seconds, attempt);
        // Read once, so that the recorded check time and the next due time lie exactly `delay`
        // apart.
        const auto now = clock_of(state).now();
        cd::reschedule_pending(*state.pool, d.id, attempt,
                               core::format_canonical(now + std::chrono::seconds(delay)), error,
                               served_fingerprint, scan_id, core::format_canonical(now));
        nlohmann::ordered_json meta;
        meta["attempt"] = attempt;
        meta["deployment_id"] = d.id;
        meta["error"] = error;
        meta["max_attempts"] = kMaxAttempts;
        meta["next_check_in_seconds"] = delay;
        meta["renewal_id"] = d.renewal_id;
        // Before the last attempt the verdict appears only in this metadata. The reschedule call
        // is given the error text but not the verdict.
        meta["status"] = verdict;
        emit_activity(state, activity::Severity::Warning, activity::EventCategory::Renewal,
                      "Verification attempt " + std::to_string(attempt) + " of " +
                          std::to_string(kMaxAttempts) + " failed for `" + d.hostname + "` - " +
                          manage_domain::renewal::summarize_verification_error(error) +
                          " Next check in " + humanize_delay(delay) + ".",
                      d.hostname, std::move(meta));
        return;
    }
    // Ends the deployment row but leaves the renewal's status alone. A renewal still "installed"
    // can therefore be retried by the operator through retry_latest_deployment.
    cd::mark_terminal(*state.pool, d.id, verdict, error, served_fingerprint, scan_id);
    emit_update(state, d, verdict);
    nlohmann::ordered_json meta;
    meta["deployment_id"] = d.id;
    meta["error"] = error;
    meta["renewal_id"] = d.renewal_id;
    meta["served_fingerprint"] =
        served_fingerprint ? nlohmann::ordered_json(*served_fingerprint) : nullptr;
    emit_activity(state, activity::Severity::Error, activity::EventCategory::Renewal,
                  "Deployment verification gave up as `" + verdict + "` for `" + d.hostname +
                      "` after " + std::to_string(kMaxAttempts) + " attempts",
                  d.hostname, std::move(meta));
    // Queued only once the row has ended; a rescheduled attempt returns above without a webhook.
    queue_latest_webhook(state, d.renewal_id);
}

// The renewal's status is judged first, then a wildcard name, and only then is the endpoint
// probed, so a row that needs no probe never waits for the scanner. A missing renewal throws
// before the row is touched, and sweep_once logs it and goes on.
void verify_one(AppState& state, const cd::CertDeploymentRow& d) {
    auto renewal = db::renewals::get_renewal(*state.pool, d.renewal_id);
    if (!renewal) throw core::Error("renewal " + d.renewal_id.str() + " not found");
    const auto status = db::renewals::canonical_renewal_status(renewal->status);
    // Closed on other proof, or replaced by a newer install: nothing to check.
    std::optional<std::string> retired;
    if (status == "closed") {
        retired = "renewal closed; the post-install check is no longer needed";
    } else if (status == "installed" || status == "verified") {
        if (const auto newer = cd::superseding_renewal(*state.pool, d))
            retired =
                "superseded by renewal " + newer->str() + ", installed on this endpoint since";
    }
    if (retired) {
        logging::info(kTarget, "Retiring deployment verification - nothing left to check",
                      {{"deployment_id", d.id},
                       {"renewal_id", d.renewal_id},
                       {"renewal_status", status},
                       {"reason", *retired}});
        // Retiring ends only this row: the renewal is not changed, and no attempt is counted.
        cd::mark_terminal(*state.pool, d.id, std::string(cd::kRetired), *retired, std::nullopt,
                          std::nullopt);
        emit_update(state, d, std::string(cd::kRetired));
        return;
    }
    // "closed" has returned above, so this catches the remaining statuses. "verified" is let
    // through because a renewal can reach it while this row is still pending. The row ends as
    // "failed" at once, without a probe or a retry.
    if (status != "installed" && status != "verified") {
        logging::info(
            kTarget, "Skipping verification - renewal left the installed state",
            {{"deployment_id", d.id}, {"renewal_id", d.renewal_id}, {"renewal_status", status}});
        cd::mark_terminal(*state.pool, d.id, "failed",
                          "renewal status changed to '" + status + "' before verification",
                          std::nullopt, std::nullopt);
        return;
    }
    const bool settled = status == "verified";
    // A wildcard stands for many hosts and gives no single one to connect to. It still goes
    // through finalize_verified, so adoption, replica deliveries and sibling probes run as for a
    // probed name.
    if (d.hostname.size() >= 2 && d.hostname.starts_with("*.")) {
        logging::info(
            kTarget, "wildcard anchor cannot be probed; recorded as not probed",
            {{"deployment_id", d.id}, {"renewal_id", d.renewal_id}, {"hostname", d.hostname}});
        finalize_verified(state, {d, "", std::nullopt, std::nullopt, settled, false});
        return;
    }
    probe::ProbeResult result;
    try {
        result = probe::probe_target(state, d.hostname, d.port);
    } catch (const probe::ProbeError& e) {
        // A failure at the target uses up an attempt and may pass. A missing scanner is a
        // condition of this host that back-off would not cure, so it ends the row below without
        // retries. Exceptions of other types go up to sweep_once and count no attempt.
        if (!e.scanner_missing()) {
            reschedule_or_finish_terminal(state, d, "failed", e.what(), std::nullopt, std::nullopt);
            return;
        }
        logging::warn(
            kTarget,
            "Active deployment verification skipped - vesko binary not available on "
            "Ostrel host. Set VESKO_PATH or install vesko on PATH for active probe "
            "verification. Recording the deployment as not probed; the renewal closes "
            "only on an observation of the installed certificate.",
            {{"deployment_id", d.id}, {"renewal_id", d.renewal_id}, {"hostname", d.hostname}});
        // Recorded as what it is: no probe saw it. The renewal moves on only
        // when its own closing check observes the installed certificate.
        cd::mark_terminal(*state.pool, d.id, std::string(kNotProbed),
                          "active probe unavailable (no vesko binary on Ostrel host); not probed",
                          std::nullopt, std::nullopt);
        emit_update(state, d, std::string(kNotProbed));
        announce_not_probed(state, d,
                            "the Ostrel has no active probe (no vesko binary on its host); the "
                            "renewal closes when an observation shows the installed "
                            "certificate.");
        // No proof is passed to the close, since nothing was probed. The row already has its final
        // mark, so an error here is only logged.
        try {
            services::renewal::close_after_install(state, d.renewal_id);
        } catch (const std::exception& ce) {
            logging::warn(kTarget, "Passive close after vesko-unavailable fallback failed",
                          {{"renewal_id", d.renewal_id}, {"error", ce.what()}});
        }
        return;
    }
    // The normaliser can return nothing, so an unusable fingerprint is treated like an absent one.
    auto served = result.served_fingerprint
                      ? normalize_sha256_fingerprint(*result.served_fingerprint)
                      : std::nullopt;
    // Counts as "failed" and not "mismatch", because no differing certificate was seen. The scan
    // id is kept, as the scan itself did complete.
    if (!served) {
        reschedule_or_finish_terminal(state, d, "failed",
                                      "probe completed but served certificate fingerprint was "
                                      "unavailable",
                                      std::nullopt, result.scan_id);
        return;
    }
    // Plain text comparison in which only the served side is normalised. `deployed_fingerprint`
    // must already be stored in that form, or a correct endpoint would end as a mismatch.
    if (*served != d.deployed_fingerprint) {
        reschedule_or_finish_terminal(
            state, d, "mismatch",
            "served fingerprint " + *served + " did not match deployed " + d.deployed_fingerprint,
            served, result.scan_id);
        return;
    }
    finalize_verified(state, {d, *served, result.scan_id, result.score, settled});
}

std::string_view refusal_text(RetryRefusal r) {
    switch (r) {
        case RetryRefusal::renewal_not_found:
            return "renewal not found";
        case RetryRefusal::not_awaiting_verification:
            return "renewal is not awaiting deployment verification";
        case RetryRefusal::no_deployment_record:
            return "no deployment verification record exists";
        case RetryRefusal::not_retryable:
            return "latest deployment verification is not retryable";
        case RetryRefusal::rate_limited:
            return "retry verification is rate-limited";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new refusal lacks its text.
    return "";
}

// Each check returns its refusal before anything is written, so a refused retry leaves the
// database unchanged. On success the finished row stays as it was, and the new one does not take
// over its attempt count.
RetryOutcome retry_latest_deployment(AppState& state, const core::RenewalId& renewal_id) {
    constexpr auto kWindow = std::chrono::seconds(300);
    constexpr std::int64_t kMaxInWindow = 2;
    auto& pool = *state.pool;
    const auto renewal = db::renewals::get_renewal(pool, renewal_id);
    if (!renewal) return {std::nullopt, RetryRefusal::renewal_not_found};
    if (renewal->status != "installed")
        return {std::nullopt, RetryRefusal::not_awaiting_verification};
    const auto latest = cd::get_latest_for_renewal(pool, renewal->id);
    if (!latest) return {std::nullopt, RetryRefusal::no_deployment_record};
    // Only these three outcomes open a retry. A row still waiting for its check is refused, so
    // repeated requests do not pile up pending rows.
    if (latest->verification_status != "mismatch" && latest->verification_status != "failed" &&
        latest->verification_status != kNotProbed)
        return {std::nullopt, RetryRefusal::not_retryable};
    const auto now = clock_of(state).now();
    // Counts the renewal's deployment rows created in the last 300 seconds. With rows made 200 and
    // 100 seconds ago the retry is refused; 101 seconds later the older one has left the window
    // and it is allowed.
    if (cd::count_created_since(pool, renewal->id, core::format_iso(now - kWindow)) >= kMaxInWindow)
        return {std::nullopt, RetryRefusal::rate_limited};
    cd::PendingDeployment d{.renewal_id = renewal->id};
    d.target_id = latest->target_id;
    d.hostname = latest->hostname;
    d.port = latest->port;
    d.agent_id = latest->agent_id;
    d.deployed_fingerprint = latest->deployed_fingerprint;
    d.issued_serial = latest->issued_serial;
    d.deployed_at = core::format_canonical(now);
    // The grace is both the wait before the first check and the base of the back-off. A grace of
    // 60 means a check 60 seconds after the retry and, if that fails, another 120 seconds later.
    d.verify_after = core::format_canonical(now + std::chrono::seconds(latest->grace_seconds));
    d.grace_seconds = latest->grace_seconds;
    d.pre_score = renewal->pre_score;
    const auto id = cd::insert_pending(pool, d);
    emit_pending_by_parts(state, id, renewal->id, d.hostname);
    return {id, std::nullopt};
}

void sweep_once(AppState& state) {
    // The list is read once per sweep, so a row falling due while the items run waits for a later
    // pass. The context text is added to a listing error, which run_pass logs.
    const auto due = core::with_context("list due deployment verifications", [&] {
        return cd::list_pending_due(*state.pool, now_text(state), kBatch);
    });
    for (const auto& d : due) {
        // Caught per item, so one deployment that throws does not keep the rest of the batch from
        // being checked.
        try {
            verify_one(state, d);
        } catch (const std::exception& e) {
            logging::warn(
                kTarget, "deployment verification sweep item failed",
                {{"deployment_id", d.id}, {"renewal_id", d.renewal_id}, {"error", e.what()}});
        }
    }
}

void run_pass(AppState& state, std::uint32_t pass) {
    try {
        sweep_once(state);
    } catch (const std::exception& e) {
        logging::error(kTarget, "deployment verification sweep failed", {{"error", e.what()}});
    }
    // The sweep's errors were caught above, so the reconciliation gets its turn even after a
    // failed sweep. Twenty passes include twenty sleeps of 30 seconds, so the runs lie at least
    // ten minutes apart.
    if (pass % kReconcileEvery != 0) return;
    try {
        const auto examined = reconcile_covered_adoptions(state);
        logging::debug(kTarget,
                       "reconciled covered-endpoint adoptions for recently closed renewals",
                       {{"examined", examined}});
    } catch (const std::exception& e) {
        logging::warn(kTarget, "covered-adoption reconciliation failed", {{"error", e.what()}});
    }
}

void start(AppStatePtr state) {
    logging::info(kTarget, "Deployment verification worker started");
    // Captures the state pointer by value, because start returns while the loop goes on and a
    // reference to its parameter would dangle. The thread is detached and its loop has no exit, so
    // it runs until the process ends.
    std::thread([state] {
        for (std::uint32_t pass = 0;; ++pass) {
            run_pass(*state, pass);
            // The pause starts when the pass ends: a pass of 40 seconds puts 70 seconds between
            // two starts, and passes never overlap.
            std::this_thread::sleep_for(kPassPeriod);
        }
    }).detach();
}

}  // namespace lifecycle::verify
