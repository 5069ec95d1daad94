// The deployment verification worker against real TLS endpoints, the
// stand-in scanner and PostgreSQL: match, mismatch with back-off, the
// terminal verdict, the passive path and the rows that are never probed.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "core/time.hpp"
#include "health/health.hpp"
#include "lifecycle/monitoring_fixture.hpp"
#include "lifecycle/verify_worker.hpp"
#include "manage_domain/renewal.hpp"
#include "support/swappable_tls.hpp"
#include "support/typed_ids.hpp"

namespace {

using monitortest::pki;
namespace verify = lifecycle::verify;

// Writes due deployments into PostgreSQL, serves certificates from local TLS endpoints, runs the
// worker once and reads back the rows, the activity feed, the webhooks and the audit log. Time is
// a manual clock shared with state_, so back-off times can be compared exactly. add_due leaves its
// renewal's id in renewal_, and a later call replaces it. The tests after the retry case check
// delays, error summaries and the first-issuance rule without a database. kOtherFp plays a
// deployed certificate that the endpoints here do not serve.
constexpr const char* kOtherFp =
    "sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class VerifyWorker : public monitortest::ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        if (IsSkipped()) return;
        // clock_ keeps the ManualClock type so that a test can advance the same object the worker
        // reads through state_. Starting from the present keeps it near the times that
        // canonical_now() writes in SQL.
        clock_ = std::make_shared<core::ManualClock>(std::chrono::system_clock::now());
        state_.clock = clock_;
    }
    // Each call issues a separate leaf, so two leaves for one host have different fingerprints;
    // the mismatch test depends on that.
    testsupport::ScanCert leaf(const std::string& host) {
        testsupport::ScanLeafSpec spec;
        spec.common_name = host;
        spec.dns_names = {host};
        return pki().leaf(spec);
    }
    // An installed renewal of `host` with one due pending deployment.
    std::string add_due(const std::string& host, int port, const std::string& fingerprint,
                        const std::string& status = "installed", int attempts = 0) {
        RenewalSpec r;
        r.status = status;
        r.hostname = host;
        r.port = port;
        r.installed_at = "2026-01-02T00:00:00+00:00";
        // A test that seeds several deployments must copy this id before the next call if it needs
        // the earlier renewal.
        renewal_ = add_renewal(r);
        const auto id = db::store_support::new_uuid();
        // A verify_after in the year 2000 makes the row due at once. The grace of 30 seconds is
        // the base that the retry delays are doubled from.
        exec(
            "INSERT INTO cert_deployments (id, renewal_id, target_id, hostname, port,"
            " deployed_fingerprint, deployed_at, verify_after, grace_seconds, verification_status,"
            " attempt_count, created_at, updated_at) VALUES ($1::uuid, $2::uuid, NULL, $3, $4,"
            " $5, '2026-01-02T00:00:00+00:00', '2000-01-01T00:00:00+00:00', 30, 'pending', $6,"
            " canonical_now(), canonical_now())",
            id, renewal_, host, port, fingerprint, attempts);
        return id;
    }
    // The column is joined into the statement because a bind parameter cannot stand for a column
    // name; the id is bound. The cast to text lets one helper read columns of different types.
    std::string col(const std::string& column, const std::string& id) {
        return one("SELECT " + column + "::text FROM cert_deployments WHERE id = $1::uuid", id);
    }
    std::string activity(const std::string& severity) {
        return one(
            "SELECT string_agg(message, '|' ORDER BY timestamp) FROM activity_events"
            " WHERE severity = $1 AND category = 'renewal'",
            severity);
    }
    void watch_with_webhook(const std::string& host, int port) {
        // The watchlist row hangs on the serving, so the serving and its agent have to exist
        // first. With a webhook address in place, a verdict on this endpoint shows up in
        // webhook_deliveries.
        const auto serving = add_serving(host, port, add_agent("web-" + host));
        exec(
            "INSERT INTO watchlist (id, target_id, webhook_url) VALUES ($1, $2,"
            " 'https://hooks.example.test/korvane')",
            "w-" + host, serving);
    }
    std::shared_ptr<core::ManualClock> clock_;
    std::string renewal_;
};

TEST_F(VerifyWorker, AMatchingEndpointClosesTheRenewalAsVerified) {
    const std::string host = "match.localhost";
    const auto cert = leaf(host);
    testsupport::TlsEndpoint endpoint(cert);
    watch_with_webhook(host, endpoint.port());
    const auto id = add_due(host, endpoint.port(), "sha256:" + cert.fingerprint_hex);

    verify::sweep_once(state_);

    EXPECT_EQ(col("verification_status", id), "verified");
    EXPECT_EQ(col("served_fingerprint", id), "sha256:" + cert.fingerprint_hex);
    // Looking the scan up through the deployment's scan_id shows that the row points at the scan
    // its own probe made.
    EXPECT_EQ(one("SELECT scan_type FROM scans WHERE id = $1", col("scan_id", id)),
              "network_probe");
    EXPECT_NE(col("verified_at", id), "<none>");
    EXPECT_EQ(col("last_error", id), "<none>");
    const auto status = one("SELECT status FROM renewals WHERE id = $1::uuid", renewal_);
    // Either status is accepted, as the sweep may carry a verified renewal on to closed; the
    // source checked below shows that the probe decided it.
    EXPECT_TRUE(status == "verified" || status == "closed") << status;
    EXPECT_EQ(one("SELECT verification_source FROM renewals WHERE id = $1::uuid", renewal_),
              "deployment_probe");
    // The probe's verdict, and the close's own one entry.
    EXPECT_EQ(activity("success"), "Renewal completed for `" + host +
                                       "`|Deployment verification succeeded for `" + host + "`");
    // A second delivery would appear after a comma, so this also checks that there is just one.
    EXPECT_EQ(one("SELECT string_agg(event_type, ',') FROM webhook_deliveries"),
              "deployment.verified");
}

TEST_F(VerifyWorker, TheVerifiedCloseAdoptsTheCoveredEndpoints) {
    const std::string host = "covered.localhost", member = "api.covered.localhost";
    testsupport::ScanLeafSpec spec;
    spec.common_name = host;
    // Naming both hosts on the certificate is what makes the member a covered endpoint of the
    // renewed host.
    spec.dns_names = {host, member};
    const auto cert = pki().leaf(spec);
    testsupport::TlsEndpoint endpoint(cert);
    const auto profile = db::store_support::new_uuid();
    exec("INSERT INTO renewal_profiles (id, name, email) VALUES ($1::uuid, 'Edge', 'o@x.test')",
         profile);
    add_hostname_record(host);
    // The profile is set on the renewed host only; the audit entry below names it as the profile
    // the member was adopted under.
    exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE hostname = $1", host,
         profile);
    // The member is served by an agent of its own on another port and starts out unmanaged but
    // observed, so the change to fleet_managed must come from the close.
    add_serving(member, 8443, add_agent("web-member"));
    exec(
        "UPDATE hostname_records SET fleet_state = 'fleet_unmanaged',"
        " proof_state = 'served_observed' WHERE hostname = $1",
        member);
    const auto id = add_due(host, endpoint.port(), "sha256:" + cert.fingerprint_hex);

    verify::sweep_once(state_);

    EXPECT_EQ(col("verification_status", id), "verified");
    EXPECT_EQ(one("SELECT fleet_state FROM hostname_records WHERE hostname = $1", member),
              "fleet_managed");
    // The detail is compared as exact text, so the order of its keys and its spacing are part of
    // the check. via carries the host whose renewal led to the adoption.
    EXPECT_EQ(one("SELECT actor || ' ' || detail FROM audit_log"
                  " WHERE event_type = 'fleet_endpoint_auto_adopted'"),
              "system:lifecycle {\"hostname\":\"" + member + "\",\"port\":8443,\"profile_id\":\"" +
                  profile + "\",\"profile_name\":\"Edge\",\"via\":\"" + host + "\"}");
}

TEST_F(VerifyWorker, AMismatchIsRetriedAndTheReloadedChainVerifies) {
    const std::string host = "reload.localhost";
    // Both leaves carry the same name and differ only in fingerprint, so the probe itself succeeds
    // and only the comparison fails.
    const auto served = leaf(host);
    const auto deployed = leaf(host);
    testsupport::SwappableTlsEndpoint endpoint(served);
    const auto id = add_due(host, endpoint.port(), "sha256:" + deployed.fingerprint_hex);

    verify::sweep_once(state_);

    EXPECT_EQ(col("verification_status", id), "pending");
    EXPECT_EQ(col("attempt_count", id), "1");
    // Both fingerprints are kept in the error, served first and deployed second.
    EXPECT_EQ(col("last_error", id),
              "served fingerprint sha256:" + served.fingerprint_hex +
                  " did not match deployed sha256:" + deployed.fingerprint_hex);
    // The first failure waits twice the grace: 30 doubled is 60 seconds. The equality is exact
    // because the clock does not move during the sweep.
    EXPECT_EQ(col("verify_after", id),
              core::format_canonical(clock_->now() + std::chrono::seconds(60)));
    // What the endpoint served is recorded even when it does not match.
    EXPECT_EQ(col("served_fingerprint", id), "sha256:" + served.fingerprint_hex);
    EXPECT_EQ(activity("warning"),
              "Verification attempt 1 of 10 failed for `" + host +
                  "` - the endpoint is still serving a different certificate - the web server "
                  "may not have reloaded yet. Next check in 60 seconds.");

    // Not due yet: a pass leaves the row alone.
    verify::sweep_once(state_);
    // The clock still stands where it did, 60 seconds short of the next check, so the count must
    // not rise.
    EXPECT_EQ(col("attempt_count", id), "1");

    // The endpoint changes its certificate but keeps its port, as a reloaded web server would.
    endpoint.serve(deployed);
    // 61 seconds is just past the 60-second delay, which makes the row due again.
    clock_->advance(std::chrono::seconds(61));
    verify::sweep_once(state_);
    EXPECT_EQ(col("verification_status", id), "verified");
}

TEST_F(VerifyWorker, TheTenthFailureIsTerminalWithOneWebhook) {
    const std::string host = "gives-up.localhost";
    testsupport::TlsEndpoint endpoint(leaf(host));
    watch_with_webhook(host, endpoint.port());
    // Nine failures are already on the row, so this sweep makes the tenth and last attempt.
    const auto id = add_due(host, endpoint.port(), kOtherFp, "installed", 9);

    verify::sweep_once(state_);

    EXPECT_EQ(col("verification_status", id), "mismatch");
    // The last failure writes the verdict and leaves the stored count at 9, while the message
    // counts the current try as well: 9 + 1 = 10.
    EXPECT_EQ(col("attempt_count", id), "9");
    EXPECT_EQ(activity("error"),
              "Deployment verification gave up as `mismatch` for `" + host + "` after 10 attempts");
    EXPECT_EQ(one("SELECT string_agg(event_type, ',') FROM webhook_deliveries"),
              "deployment.mismatch");
}

// Without a scanner nothing probes the endpoint: the deployment says so,
// the renewal stays installed (nothing observed the certificate), the
// operator may retry, and the fleet's health says the endpoint is not
// externally observed.
TEST_F(VerifyWorker, NoScannerRecordsTheDeploymentAsNotProbed) {
    // The override is held until the test ends, so the sweep, the health check and the retry all
    // run without a scanner.
    testsupport::ScopedEnv missing{"VESKO_PATH", "/nonexistent"};
    const std::string host = "passive.localhost";
    watch_with_webhook(host, 443);
    // A managed endpoint that its agent has seen just now is what the health check below counts as
    // its one endpoint.
    exec("UPDATE hostname_records SET fleet_state = 'fleet_managed' WHERE hostname = $1", host);
    exec("UPDATE servings SET last_vesko_seen_at = canonical_now() WHERE hostname = $1", host);
    const auto id = add_due(host, 443, kOtherFp);

    verify::sweep_once(state_);

    EXPECT_EQ(col("verification_status", id), "not_probed");
    EXPECT_EQ(col("last_error", id),
              "active probe unavailable (no vesko binary on Ostrel host); not probed");
    EXPECT_EQ(col("verified_at", id), "<none>");
    // coalesce is needed because joining a NULL source would make the whole text NULL; the dash
    // therefore means that nothing has verified this renewal.
    EXPECT_EQ(one("SELECT status || ' ' || coalesce(verification_source, '-') FROM renewals"
                  " WHERE id = $1::uuid",
                  renewal_),
              "installed -");
    EXPECT_EQ(one("SELECT count(*) FROM scans"), "0");
    // The endpoint is watched and has a webhook, so the zero shows that not_probed sends none.
    EXPECT_EQ(one("SELECT count(*) FROM webhook_deliveries"), "0");
    EXPECT_EQ(activity("warning"),
              "Deployment not probed for `passive.localhost` - the Ostrel has no active probe (no "
              "vesko binary on its host); the renewal closes when an observation shows the "
              "installed certificate.");

    // The coverage area is picked by its position, so a change in the order of the areas breaks
    // this check.
    const auto coverage = health::derive(health::gather(state_)).areas.at(2);
    EXPECT_EQ(coverage.reason,
              "1 of 1 endpoints are validated from one vantage only, so nothing independently "
              "corroborates what they serve.");

    // not_probed counts as a finished outcome that may be retried. The retry adds a pending row
    // without needing a scanner itself.
    const auto retried =
        verify::retry_latest_deployment(state_, testsupport::typed_renewal(renewal_));
    EXPECT_FALSE(retried.refusal);
    ASSERT_TRUE(retried.deployment_id);
    EXPECT_EQ(col("verification_status", *retried.deployment_id), "pending");
}

TEST_F(VerifyWorker, RowsThatAreNeverProbed) {
    // A renewal that left the installed state fails without a probe or webhook.
    const auto rolled = add_due("rolled.localhost", 443, kOtherFp, "rolled_back");
    // A wildcard anchor cannot be probed: recorded as such, and the renewal
    // is not verified by a probe that never ran.
    const auto wildcard = add_due("*.wild.localhost", 443, kOtherFp);

    // Both rows are due, so one pass handles them; renewal_ now belongs to the wildcard, which the
    // status check below relies on.
    verify::sweep_once(state_);

    // The renewal's status is checked before the endpoint is contacted, and the status found goes
    // into the error.
    EXPECT_EQ(col("verification_status", rolled), "failed");
    EXPECT_EQ(col("last_error", rolled),
              "renewal status changed to 'rolled_back' before verification");
    EXPECT_EQ(col("verification_status", wildcard), "not_probed");
    // With no probe there is neither a served fingerprint nor a scan to point at.
    EXPECT_EQ(col("served_fingerprint", wildcard), "<none>");
    EXPECT_EQ(col("scan_id", wildcard), "<none>");
    EXPECT_EQ(one("SELECT status || ' ' || coalesce(verification_source, '-') FROM renewals"
                  " WHERE id = $1::uuid",
                  renewal_),
              "installed -");
    EXPECT_EQ(one("SELECT count(*) FROM scans"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM webhook_deliveries"), "0");
    // Only the wildcard leaves a warning; the rolled-back row would add a second message here if
    // it were reported as one.
    EXPECT_EQ(activity("warning"),
              "Deployment not probed for `*.wild.localhost` - a wildcard name cannot be probed; "
              "the Vesko's install acknowledgement stands.");
}

// A deployment whose renewal closed on other proof, or whose endpoint a
// newer renewal has installed on since, is retired unprobed: no scan, no
// attempt in the feed. A cohort sibling's newer row on the same endpoint
// supersedes nothing.
TEST_F(VerifyWorker, ClosedAndSupersededDeploymentsAreRetiredUnprobed) {
    // The fingerprint matches nothing, but that must not matter: the closed renewal ends the check
    // before a probe could compare it.
    const auto closed = add_due("closed.localhost", 443, kOtherFp, "closed");
    const auto closed_renewal = renewal_;
    const auto old_row = add_due("moved.localhost", 443, kOtherFp, "verified");
    // This newer renewal is installed on the same host and port, which is what supersedes old_row.
    const auto newer = add_due("moved.localhost", 443, kOtherFp);
    const auto newer_renewal = renewal_;
    // Both rows were created moments apart, so the older one is moved back to leave no doubt about
    // which came last.
    exec("UPDATE cert_deployments SET created_at = '2026-01-01T00:00:00+00:00' WHERE id = $1::uuid",
         old_row);
    // A due time in 2999 keeps the newer row out of this sweep, so it stays pending and serves
    // only as the superseding row.
    exec(
        "UPDATE cert_deployments SET verify_after = '2999-01-01T00:00:00+00:00'"
        " WHERE id = $1::uuid",
        newer);

    const std::string host = "cohort.localhost";
    const auto cert = leaf(host);
    testsupport::TlsEndpoint endpoint(cert);
    // The endpoint really serves this row's certificate, so it verifies as long as the later row
    // does not get it retired.
    const auto sibling = add_due(host, endpoint.port(), "sha256:" + cert.fingerprint_hex);
    const auto sibling_renewal = renewal_;
    const auto later = add_due(host, endpoint.port(), kOtherFp);
    // The first renewal's own id serves as the cohort id of both. Without this shared id the pair
    // would look just like old_row and newer.
    exec("UPDATE renewals SET renewal_cohort_id = $1::uuid WHERE id IN ($1::uuid, $2::uuid)",
         sibling_renewal, renewal_);
    exec("UPDATE cert_deployments SET created_at = '2026-01-01T00:00:00+00:00' WHERE id = $1::uuid",
         sibling);
    // Again the later row is kept from being due, so its unmatched fingerprint cannot add a
    // warning to the feed.
    exec(
        "UPDATE cert_deployments SET verify_after = '2999-01-01T00:00:00+00:00'"
        " WHERE id = $1::uuid",
        later);

    verify::sweep_once(state_);

    EXPECT_EQ(col("verification_status", closed), "retired");
    EXPECT_EQ(col("last_error", closed),
              "renewal closed; the post-install check is no longer needed");
    EXPECT_EQ(col("verification_status", old_row), "retired");
    // The error names the renewal that took over, so the retired row can be traced to its
    // successor.
    EXPECT_EQ(col("last_error", old_row),
              "superseded by renewal " + newer_renewal + ", installed on this endpoint since");
    EXPECT_EQ(col("verification_status", newer), "pending");
    EXPECT_EQ(col("verification_status", sibling), "verified");
    // Only the cohort host may have been scanned; any other scan would mean that a retired row was
    // probed.
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE hostname <> $1", host), "0");
    EXPECT_EQ(activity("warning"), "<none>");
    // Retiring the deployment leaves the renewal's own status alone.
    EXPECT_EQ(one("SELECT status FROM renewals WHERE id = $1::uuid", closed_renewal), "closed");
}

// Builds names that are marked as excluded from renewal, together with the certificate each was
// last seen serving. A name is tied to the anchor by the subject of that certificate, and the
// names on the anchor's present certificate decide whether it stays.
class ExcludedNames : public VerifyWorker {
  protected:
    // `host` was last seen serving a certificate of `subject` and `sans`.
    void serves(const std::string& host, const std::string& subject, const std::string& sans) {
        // A fresh uuid serves as identity key and fingerprint, so certificates with the same
        // subject remain separate rows.
        const auto fp = db::store_support::new_uuid();
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
            " subject, issuer, not_before, not_after, sans) VALUES ($1, $1, 'sha256:' || $1,"
            " '01', $2, 'CN=test', '2020-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00', $3)",
            fp, subject, sans);
        // The scan is what links the host to the certificate just written, through the shared
        // fingerprint.
        add_scan(host, 443, fp, "2026-01-02T00:00:00+00:00");
    }
    void excluded(const std::string& host) {
        // The record has to exist before the update, which would otherwise match no row.
        add_hostname_record(host);
        exec(
            "UPDATE hostname_records SET excluded_from_renewal_at = canonical_now()"
            " WHERE hostname = $1",
            host);
    }
};

TEST_F(ExcludedNames, OnlyNamesDroppedFromTheRenewedCertificateAreRemoved) {
    // This is the renewed certificate. Its mixed case checks that subjects and names are compared
    // without regard to case.
    serves("anchor.localhost", "Anchor.localhost", R"(["anchor.localhost","Kept.localhost"])");
    // The anchor is marked as excluded too, yet it stays because its own certificate still names
    // it.
    excluded("anchor.localhost");
    excluded("kept.localhost");  // still on the renewed certificate, in another case
    serves("kept.localhost", "anchor.localhost", R"(["kept.localhost"])");
    excluded("gone.localhost");  // last served the old certificate of the same subject
    serves("gone.localhost", "anchor.localhost", R"(["anchor.localhost","gone.localhost"])");
    // The id is read now because reconciling deletes the record, while the audit entry and the
    // feed must still carry it.
    const auto gone_record =
        value("SELECT id FROM hostname_records WHERE hostname = $1", std::string("gone.localhost"));
    // Gives the removal a serving to delete along with the record, which is the servings=1 in the
    // audit detail.
    add_serving("gone.localhost", 443, add_agent("web-gone"));
    excluded("other.localhost");  // serves a certificate of another subject
    // It is excluded and missing from the anchor's names, but the subject is not the anchor's, so
    // the removal does not reach it.
    serves("other.localhost", "other.localhost", R"(["other.localhost"])");
    // With no scan there is no certificate to tie this name to the anchor, so it is kept.
    excluded("unseen.localhost");  // never scanned

    const auto removed = verify::reconcile_excluded_names(state_, "anchor.localhost");

    // gone.localhost alone meets all the conditions: excluded, last seen with the anchor's
    // subject, and absent from the renewed certificate.
    EXPECT_EQ(removed, std::vector<std::string>{"gone.localhost"});
    EXPECT_EQ(one("SELECT string_agg(hostname, ',' ORDER BY hostname) FROM hostname_records"),
              "anchor.localhost,kept.localhost,other.localhost,unseen.localhost");
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE hostname = 'gone.localhost'"), "0");
    EXPECT_EQ(one("SELECT target_id || ' ' || actor || ' ' || detail FROM audit_log"
                  " WHERE event_type = 'fleet_endpoint_removed_from_certificate'"),
              gone_record +
                  " system gone.localhost removed: anchor.localhost's certificate "
                  "renewed without it (servings=1 hostname_records=1 "
                  "inventory_assets=0)");
    EXPECT_EQ(one("SELECT message || ' ' || fleet_id FROM activity_events"
                  " WHERE category = 'lifecycle'"),
              "gone.localhost was removed: anchor.localhost's certificate renewed without it " +
                  gone_record);
}

// Walks through the refusals in the order the retry tests them; each step clears the previous
// obstacle so that the next one is reached.
TEST_F(VerifyWorker, RetryRefusesInOrderAndQueuesAFreshRow) {
    using R = verify::RetryRefusal;
    const auto refusal = [&](const std::string& id) {
        auto out = verify::retry_latest_deployment(state_, testsupport::typed_renewal(id));
        // A refusal and a new deployment id must not come back together.
        EXPECT_FALSE(out.refusal && out.deployment_id);
        return out.refusal;
    };
    EXPECT_EQ(refusal(db::store_support::new_uuid()), R::renewal_not_found);
    add_due("closed.localhost", 443, kOtherFp, "closed");
    // A failed deployment could be retried, so the refusal that follows can only come from the
    // closed renewal.
    exec("UPDATE cert_deployments SET verification_status = 'failed'");
    EXPECT_EQ(refusal(renewal_), R::not_awaiting_verification);
    RenewalSpec bare;
    bare.status = "installed";
    // This renewal is installed but was added without a deployment, so there is no row to copy
    // from.
    EXPECT_EQ(refusal(add_renewal(bare)), R::no_deployment_record);
    // A pending newest row is never retried, however many rows are recent.
    const auto pending = add_due("retry.localhost", 443, kOtherFp);
    EXPECT_EQ(refusal(renewal_), R::not_retryable);

    // Failing the row makes it retryable, and a grace of 120 in place of 30 shows that the retry
    // takes its wait from the old row.
    exec(
        "UPDATE cert_deployments SET verification_status = 'failed', grace_seconds = 120,"
        " issued_serial = NULL WHERE id = $1::uuid",
        pending);
    // add_due sets no pre_score on the deployment, so the 71 read from the new row below must come
    // from the renewal.
    exec("UPDATE renewals SET pre_score = 71 WHERE id = $1::uuid", renewal_);
    const auto retried =
        verify::retry_latest_deployment(state_, testsupport::typed_renewal(renewal_));
    ASSERT_TRUE(retried.deployment_id);
    // The reference points into retried, which has to outlive it.
    const auto& id = *retried.deployment_id;
    EXPECT_EQ(col("verification_status", id), "pending");
    EXPECT_EQ(col("attempt_count", id), "0");
    // A fresh row waits the plain grace of 120 seconds; doubling begins only after a failed
    // attempt.
    EXPECT_EQ(col("verify_after", id),
              core::format_canonical(clock_->now() + std::chrono::seconds(120)));
    EXPECT_EQ(col("deployed_at", id), core::format_canonical(clock_->now()));
    EXPECT_EQ(col("pre_score", id), "71");
    EXPECT_EQ(col("issued_serial", id), "<none>");
    // The fingerprint to look for is carried over from the row being retried.
    EXPECT_EQ(col("deployed_fingerprint", id), kOtherFp);
    // The earlier row keeps its verdict: a retry adds a row and does not reset the old one.
    EXPECT_EQ(col("verification_status", pending), "failed");

    // Two rows within five minutes: the next retry waits.
    exec("UPDATE cert_deployments SET verification_status = 'mismatch' WHERE id = $1::uuid", id);
    EXPECT_EQ(refusal(renewal_), R::rate_limited);
    EXPECT_EQ(verify::refusal_text(R::rate_limited), "retry verification is rate-limited");
}

TEST(VerifyBackoff, DelaysDoubleFromTheGraceAndStopAtHalfAnHour) {
    // The delay is the base times two to the power of the attempt, held at 1800 seconds. With base
    // 30, attempt 5 gives 30 × 32 = 960, and attempt 6 would give 1920 and is cut to 1800. Base
    // 3600 is over the limit from the start.
    const std::vector<std::tuple<std::int32_t, std::vector<std::int64_t>>> cases{
        {30, {60, 120, 240, 480, 960, 1800, 1800, 1800, 1800}},
        {5, {10, 20, 40, 80, 160, 320, 640, 1280, 1800}},
        {3600, {1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800, 1800}},
    };
    for (const auto& [base, want] : cases)
        for (std::int32_t attempt = 1; attempt <= 9; ++attempt)
            EXPECT_EQ(verify::retry_delay_secs(base, attempt), want[attempt - 1])
                << base << " " << attempt;
    // Zero or negative attempts leave the base undoubled, so no negative exponent is used.
    EXPECT_EQ(verify::retry_delay_secs(30, 0), 30);
    EXPECT_EQ(verify::retry_delay_secs(30, -4), 30);
    // Large exponents saturate instead of overflowing.
    EXPECT_EQ(verify::retry_delay_secs(std::numeric_limits<std::int32_t>::max(), 1000), 1800);
    // The limit applies only at the top, so a negative base stays negative however large the
    // exponent.
    EXPECT_LT(verify::retry_delay_secs(std::numeric_limits<std::int32_t>::min(), 40), 0);

    // Text switches from seconds to minutes at 90 and rounds: 90 seconds is one and a half minutes
    // and reads as 2, while 89 is still given in seconds.
    for (const auto& [secs, text] :
         std::vector<std::pair<std::int64_t, std::string>>{{60, "60 seconds"},
                                                           {89, "89 seconds"},
                                                           {90, "2 minutes"},
                                                           {960, "16 minutes"},
                                                           {1800, "30 minutes"}})
        EXPECT_EQ(verify::humanize_delay(secs), text);
}

TEST(VerificationSummary, KeywordsThenTheCleanedFirstLine) {
    namespace r = manage_domain::renewal;
    // 250 characters go in; the summary keeps 200 and adds an ellipsis and the closing full stop.
    const std::string two_hundred(250, 'x');
    // Keywords are matched in any case and over the whole text, so a second line can decide the
    // result; a refused connection wins over a timeout. Without a keyword the first line is used:
    // leading wrappers such as "probe failed: Error: " are stripped one after another, and the
    // sentence ends in a single full stop. Blank text or bare dots give the fixed sentence.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"TLS alert: Unrecognized Name",
         "the server has no site configured for this name yet - add it to the web server "
         "configuration and reload."},
        {"connection refused after it timed out",
         "the server refused the connection - check the service is running and the port is "
         "open."},
        {"Vesko exited with code 1: probe failed: Error: handshake broke.", "handshake broke."},
        {"error: Error: word", "word."},
        {two_hundred, std::string(200, 'x') + "…."},
        {"  ", "the check did not say why."},
        {"...", "the check did not say why."},
        {"first line\nthen connection refused",
         "the server refused the connection - check the service is running and the port is "
         "open."},
        {"served fingerprint sha256:aa did not match deployed sha256:bb",
         "the endpoint is still serving a different certificate - the web server may not have "
         "reloaded yet."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(r::summarize_verification_error(in), want) << in;
}

TEST(RenewalSummary, PatternsAreCaseSensitiveAndNamesComeFromBrackets) {
    namespace r = manage_domain::renewal;
    // Unlike the verification summary, matching depends on case, so "nxdomain" falls through to
    // the general sentence. The name comes from the brackets only if it is a single word; "[two
    // words]" becomes "this name". The retry time is copied as written without doubling its full
    // stop, and an empty error points to the activity feed.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[a.example] NXDOMAIN looking up A",
         "Let's Encrypt found no DNS record for a.example. Create an A (or AAAA) record "
         "pointing at this server and wait until it resolves."},
        {"[two words] NXDOMAIN",
         "Let's Encrypt found no DNS record for this name. Create an A (or AAAA) record "
         "pointing at this server and wait until it resolves."},
        {"nxdomain", "The last attempt failed: nxdomain."},
        {"rateLimited: retry after 2027-01-01 10:00 UTC.",
         "Let's Encrypt's rate limit was hit for this exact set of names; it resets after "
         "2027-01-01 10:00 UTC."},
        {"'pub.example' is not classified as an internal name",
         "The internal CA signs only internal names, and pub.example is public. Use a Let's "
         "Encrypt profile for it, or add its suffix to KORVANE_INTERNAL_DOMAINS on the Ostrel."},
        {"ACME DNS-01 renewal: obtain cert: order broke.", "The last attempt failed: order broke."},
        {"", "The last attempt failed without a recorded reason - see Activity."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(r::summarize_renewal_error(in), want) << in;
}

TEST(FirstIssuance, AFailedEndOfAHandAddedEndpointOnly) {
    // Metadata is optional so that a row with none can be told apart from one holding an empty
    // object.
    struct Case {
        std::string status;
        std::optional<nlohmann::json> metadata;
        bool want;
    };
    const nlohmann::json added{{"add_endpoint", true}};
    // Both conditions must hold: one of three failed endings, spelled exactly, and add_endpoint as
    // a boolean true at the top of an object. The text "true", a false, and an array wrapping the
    // right object are all turned down without an error.
    const std::vector<Case> cases{
        {"failed", added, true},
        {"rolled_back", added, true},
        {"timed_out", added, true},
        {"closed", added, false},
        {"Failed", added, false},
        {"failed", nlohmann::json{{"add_endpoint", "true"}}, false},
        {"failed", nlohmann::json{{"add_endpoint", false}}, false},
        {"failed", nlohmann::json::array({added}), false},
        {"failed", nlohmann::json::object(), false},
        {"failed", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The id is the same for each case; only status and metadata, set below, can change the
        // answer.
        db::renewals::RenewalRow row{
            .id = core::RenewalId::stored("7d3f6a52-0000-4000-8000-000000000003")};
        row.status = c.status;
        row.metadata = c.metadata;
        EXPECT_EQ(manage_domain::renewal::is_failed_first_issuance(row), c.want)
            << c.status << " " << (c.metadata ? c.metadata->dump() : "none");
    }
}

}  // namespace
