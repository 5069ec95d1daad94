// The CA's renewal information in the sweep, at a fake CA that offers it:
// the window polled and stored per certificate, the formula when the poll
// fails, and the replacement report once a renewal is verified, whichever
// road closed it.
#include <gtest/gtest.h>

#include "acme/client.hpp"
#include "acme/registry.hpp"
#include "services/acks/ack.hpp"
#include "db/certificates/acme_ari.hpp"
#include "db/renewals/renewals.hpp"
#include "lifecycle/closed_loop.hpp"
#include "lifecycle/timing.hpp"
#include "services/intake/report.hpp"
#include "services/renewal_close.hpp"
#include "db/inventory/scans.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_acme.hpp"
#include "support/feed_state.hpp"
#include "support/issuance.hpp"
#include "support/store_test.hpp"

namespace {

using testsupport::AcmeAnswer;
using testsupport::AcmeEndpoint;

// Stored on the certificate row and on the candidate alike, and expected back in the replacement
// reports.
constexpr const char* kCertId = "YWJj.ZGVm";

// Holds one certificate twice: as database rows, and as the candidate c_ that the sweep would have
// built from them. The timing tests pass c_ in; the replacement tests work from the rows and a
// renewal.
class Ari : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        fake_ = std::make_unique<testsupport::TrustedFakeAcme>();
        testsupport::with_activity_feed(state_, pool_);
        state_.acme_default = std::make_shared<acme::SharedAcmeClient>(fake_->registered_client());

        CertSpec spec;
        spec.target_id = "t-web";
        spec.serial = "01";
        spec.subject = "web.example.test";
        // So far off that the lifetime formula never finds the renewal due, which leaves the CA's
        // window as the one reason for a decision.
        spec.not_after = "2099-01-01T00:00:00+00:00";
        cert_id_ = add_cert(spec);
        exec("UPDATE certificate_observations SET ari_cert_id = $2 WHERE id = $1", cert_id_,
             std::string(kCertId));
        // Filled by hand, so a change to the row above has to be repeated here.
        c_.record.id = add_hostname_record("web.example.test");
        c_.hostname = "web.example.test";
        c_.target_id = "t-web";
        c_.cert.id = cert_id_;
        c_.cert.subject = "web.example.test";
        c_.cert.ari_cert_id = kCertId;
        c_.cert.not_after = spec.not_after;
    }
    // The lifetime runs from 2020 to 2099. An empty result means that the renewal is not due.
    std::optional<lifecycle::RenewalTiming> timing() {
        return lifecycle::renewal_timing(state_, c_, *core::parse_rfc3339("2020-01-01T00:00:00Z"),
                                         *core::parse_rfc3339("2099-01-01T00:00:00Z"));
    }
    std::unique_ptr<testsupport::TrustedFakeAcme> fake_;
    AppState state_;
    std::string cert_id_;
    lifecycle::RenewalCandidate c_;
};

TEST_F(Ari, APassedWindowDecidesAndIsNotAskedAgainBeforeItsRetryAfter) {
    // The window ended in 2020, so it has passed whatever the time of the test run. Retry-After
    // asks for an hour's pause.
    fake_->script(AcmeEndpoint::RenewalInfoGet,
                  AcmeAnswer::json(
                      200, {{"suggestedWindow",
                             {{"start", "2020-01-10T00:00:00Z"}, {"end", "2020-01-12T00:00:00Z"}}}})
                      .header("Retry-After", "3600"));
    // Formula says not due (lifetime to 2099), ARI's window has passed.
    auto t = timing();
    // An ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->decision.source, "ari");
    EXPECT_EQ(t->decision.urgency, lifecycle::RenewalUrgency::Urgent);
    EXPECT_EQ(t->method, "http01");
    auto s = db::acme_ari::get_state(pool(), cert_id_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, "supported");
    EXPECT_EQ(s->retry_after_secs, 3600);
    EXPECT_EQ(s->window_start, "2020-01-10T00:00:00+00:00");
    EXPECT_EQ(lifecycle::schedule_metadata(*t, c_.cert)["ari_poll_status"], "supported");
    // A selection in the past is stored as the poll time.
    EXPECT_EQ(s->selected_renew_at, s->last_checked_at);

    // Run at once, well within the 3600 seconds, so the stored state answers and the CA sees no
    // second request.
    timing();
    EXPECT_EQ(fake_->calls(AcmeEndpoint::RenewalInfoGet).size(), 1u);
}

// The CA's window and Retry-After are read for any year: a window in 9999
// stands and is not due, one in 1700 is past and urgent, and a wait past
// the last four-digit year is kept as its last instant.
TEST_F(Ari, WindowsAndWaitsOfAnyYearAreKeptAsTheCaSaysThem) {
    using U = lifecycle::RenewalUrgency;
    struct Case {
        const char* start;
        const char* end;
        const char* retry_after;
        // Empty where timing() should return nothing.
        std::optional<U> due;
        // Just a prefix, because the next check counts from the time of the run: "20" fits an hour
        // from now in any year of this century.
        const char* next_check_prefix;
    };
    // The first three rows vary the window and keep a wait of an hour. The last gives Retry-After
    // as an HTTP date at the end of 9999, and its prefix stops at the minute so that the seconds
    // may differ.
    const Case cases[] = {
        {"9999-12-01T00:00:00Z", "9999-12-31T00:00:00Z", "3600", std::nullopt, "20"},
        {"1700-01-01T00:00:00Z", "1700-01-02T00:00:00Z", "3600", U::Urgent, "20"},
        {"0001-01-01T00:00:00Z", "0001-01-02T00:00:00Z", "3600", U::Urgent, "20"},
        {"2090-01-10T00:00:00Z", "2090-01-12T00:00:00Z", "Fri, 31 Dec 9999 23:59:59 GMT",
         std::nullopt, "9999-12-31T23:59:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // The state left by the case before would still be inside its Retry-After, and the new
        // window would not be fetched.
        exec("DELETE FROM acme_ari_state");
        fake_->script(
            AcmeEndpoint::RenewalInfoGet,
            AcmeAnswer::json(200, {{"suggestedWindow", {{"start", c.start}, {"end", c.end}}}})
                .header("Retry-After", c.retry_after));
        const auto t = timing();
        auto s = db::acme_ari::get_state(pool(), cert_id_);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->status, "supported") << s->last_error.value_or("");
        // The first 19 characters are the time without its zone, so "1700-01-01T00:00:00Z" is
        // expected as "1700-01-01T00:00:00+00:00".
        EXPECT_EQ(s->window_start, std::string(c.start, 19) + "+00:00");
        EXPECT_EQ(s->window_end, std::string(c.end, 19) + "+00:00");
        ASSERT_TRUE(s->next_check_at);
        // rfind with position 0 looks at the start of the string alone, which makes it a prefix
        // test.
        EXPECT_EQ(s->next_check_at->rfind(c.next_check_prefix, 0), 0u) << *s->next_check_at;
        if (!c.due) {
            EXPECT_FALSE(t);
            continue;
        }
        ASSERT_TRUE(t);
        EXPECT_EQ(t->decision.source, "ari");
        EXPECT_EQ(t->decision.urgency, *c.due);
    }
}

TEST_F(Ari, AnAnswerWithoutRetryAfterIsAnErrorPolledAgainInSixHours) {
    fake_->script(
        AcmeEndpoint::RenewalInfoGet,
        AcmeAnswer::json(200,
                         {{"suggestedWindow",
                           {{"start", "2020-01-10T00:00:00Z"}, {"end", "2020-01-12T00:00:00Z"}}}}));
    // The same window with a Retry-After is urgent in the first test, so an empty result shows
    // that the window of a faulty answer is not used.
    EXPECT_FALSE(timing());  // the formula decides: not due yet
    auto s = db::acme_ari::get_state(pool(), cert_id_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, "error");
    EXPECT_EQ(s->last_error, "missing Retry-After header");
    // Six hours in seconds, stored as if the CA had asked for that wait.
    EXPECT_EQ(s->retry_after_secs, 21600);
}

TEST_F(Ari, AVerifiedRenewalReportsItsReplacementOnce) {
    RenewalSpec r;
    // The report is made for a renewal that is "verified" or "closed"; the tests below cover the
    // other status.
    r.status = "verified";
    r.certificate_id = cert_id_;
    const auto id = add_renewal(r);
    auto row = db::renewals::get_renewal(pool(), id);
    lifecycle::maybe_mark_ari_replaced_for_renewal(state_, *row);
    auto posts = fake_->calls(AcmeEndpoint::RenewalInfoPost);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ((*posts[0].payload)["certID"], kCertId);
    EXPECT_EQ((*posts[0].payload)["replaced"], true);
    auto meta = db::renewals::get_renewal(pool(), id)->metadata;
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["ari_replacement_status"], "reported");
    // The member is present and null after a success, not missing.
    EXPECT_TRUE((*meta)["ari_replacement_error"].is_null());
    EXPECT_TRUE((*meta)["ari_replaced_notified_at"].is_string());

    // The row is read again so that the call sees the "reported" status the first one wrote; that
    // status is what stops a second POST.
    lifecycle::maybe_mark_ari_replaced_for_renewal(state_, *db::renewals::get_renewal(pool(), id));
    EXPECT_EQ(fake_->calls(AcmeEndpoint::RenewalInfoPost).size(), 1u);
}

TEST_F(Ari, ARefusedReportIsRecordedAndTriedAgain) {
    RenewalSpec r;
    r.status = "closed";
    r.certificate_id = cert_id_;
    const auto id = add_renewal(r);
    // Scripts the refusal of the first POST.
    fake_->script(AcmeEndpoint::RenewalInfoPost, AcmeAnswer::json(409, {{"detail", "no"}}));
    // The failure is written to the renewal before the exception leaves, so the metadata read next
    // already holds it.
    EXPECT_THROW(lifecycle::maybe_mark_ari_replaced_for_renewal(
                     state_, *db::renewals::get_renewal(pool(), id)),
                 std::exception);
    auto meta = *db::renewals::get_renewal(pool(), id)->metadata;
    EXPECT_EQ(meta["ari_replacement_status"], "error");
    // Compares the beginning alone, leaving the quoted response body open.
    EXPECT_EQ(meta["ari_replacement_error"].get<std::string>().rfind(
                  "ARI replacement update failed: status=409 Conflict body=", 0),
              0u)
        << meta.dump();
    // The time of notification belongs to a successful report, so its absence means the CA has not
    // been told.
    EXPECT_FALSE(meta.contains("ari_replaced_notified_at"));

    // Not yet verified: nothing is sent.
    exec("UPDATE renewals SET status = 'installed' WHERE id = $1::uuid", id);
    lifecycle::maybe_mark_ari_replaced_for_renewal(state_, *db::renewals::get_renewal(pool(), id));
    EXPECT_EQ(fake_->calls(AcmeEndpoint::RenewalInfoPost).size(), 1u);
    exec("UPDATE renewals SET status = 'closed' WHERE id = $1::uuid", id);
    lifecycle::maybe_mark_ari_replaced_for_renewal(state_, *db::renewals::get_renewal(pool(), id));
    // Closed again, and with "error" on record instead of "reported", the renewal is sent a second
    // time.
    EXPECT_EQ(fake_->calls(AcmeEndpoint::RenewalInfoPost).size(), 2u);
}

// The install removes the replaced certificate's records (and with them the
// renewal's link to it); what the renewal replaces is kept on it, so the CA
// still hears of the replacement once the renewal verifies.
TEST_F(Ari, TheReplacementIsReportedAfterTheInstallRemovedTheReplacedRecord) {
    namespace v1 = wire::vesko::v1;
    const auto agent = add_agent("web1");
    // Makes the certificate one that the agent found on disk, in the directory the new certificate
    // is installed to below, so that the install replaces it.
    exec(
        "UPDATE certificate_observations SET source = 'agent_discovery', vesko_id = $2::text,"
        " agent_id = $2::uuid, cert_file_path = '/etc/tls/site/cert.pem' WHERE id = $1",
        cert_id_, agent);
    // The renewal carries this command's id, which is how the acknowledgement finds it.
    const auto cmd = add_command(agent, "internal_ca", R"({"domains":["web.example.test"]})");
    RenewalSpec r;
    r.status = "issued";
    r.target_id = "t-web";
    r.hostname = "web.example.test";
    r.command_id = cmd;
    r.certificate_id = cert_id_;
    r.method = "builtin_ca";
    const auto id = add_renewal(r);

    const auto is = testsupport::installed_issuance("0B", "web.example.test", "/etc/tls/site",
                                                    std::string(64, 'e'));
    // Carries out the install as the server sees it: the renewal moves from issued to installed
    // and the old record is deleted.
    acks::handle_command_ack(
        v1::CommandAck{cmd, v1::AckStatus::completed, v1::CommandResult{is}, std::nullopt}, state_,
        testsupport::typed_agent(agent));
    // These three are ASSERTs because the test means nothing unless the old record and the link to
    // it are really gone. Otherwise the report could still read the id from there.
    ASSERT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", id), "installed");
    ASSERT_EQ(value("SELECT count(*) FROM certificate_observations WHERE id = $1", cert_id_), "0");
    ASSERT_EQ(value("SELECT certificate_id FROM renewals WHERE id = $1::uuid", id), "");

    // Set by hand, since an installed renewal is not reported yet.
    exec("UPDATE renewals SET status = 'verified' WHERE id = $1::uuid", id);
    lifecycle::maybe_mark_ari_replaced_for_renewal(state_, *db::renewals::get_renewal(pool(), id));
    auto posts = fake_->calls(AcmeEndpoint::RenewalInfoPost);
    ASSERT_EQ(posts.size(), 1u);
    // The observation that held this id no longer exists, so it must come from what the renewal
    // itself kept.
    EXPECT_EQ((*posts[0].payload)["certID"], kCertId);
    EXPECT_EQ((*db::renewals::get_renewal(pool(), id)->metadata)["ari_replacement_status"],
              "reported");
}

// An installed renewal of web.example.test replacing the certificate the CA
// tracks, whose acknowledgement recorded the new certificate `fp`.
core::RenewalId installed_replacing(Ari& t, const std::string& cert_id, const std::string& fp,
                                    const std::optional<std::string>& metadata = {}) {
    // Derived from host and port, as for a certificate seen in a scan, so that a scan of
    // web.example.test on port 443 leads to this renewal.
    const auto target = db::scans::synthetic_target_id("web.example.test", 443);
    // The new certificate. Its serial is the renewal's issued_serial, and its fingerprint is what
    // a later scan has to show.
    t.add_cert({target, "0B", fp, "renewal_ack", "2026-01-02T00:00:00+00:00",
                "2099-01-01T00:00:00+00:00", std::nullopt, "web.example.test"});
    testsupport::StoreTest::RenewalSpec r;
    r.status = "installed";
    r.target_id = target;
    r.hostname = "web.example.test";
    r.issued_serial = "0B";
    r.installed_at = "2026-01-02T00:00:00+00:00";
    // The old certificate, the one being replaced, not the new one added above.
    r.certificate_id = cert_id;
    r.metadata = metadata;
    return t.add_renewal(r);
}

// The usual road: the report intake closes the renewal, and the close tells
// the CA what it replaced, keeping the renewal's other metadata.
TEST_F(Ari, ARenewalClosedByAReportReportsItsReplacement) {
    testsupport::ScopedEnv key("BADGE_HMAC_SECRET", "badge-secret");
    // As long as a SHA-256 digest in hex.
    const std::string fp(64, 'e');
    // The key_source member is there to be found unchanged at the end.
    const auto id = installed_replacing(*this, cert_id_, fp, R"({"key_source":"vesko"})");
    wire::scan::v1::ScanResult scan;
    scan.target = "web.example.test";
    scan.port = 443;
    wire::scan::v1::CertInfo c;
    c.subject = "web.example.test";
    c.issuer = "Test CA";
    // Serial and fingerprint are those of the installed certificate, which tells the intake that
    // the host now serves it. The end date differs from the stored row's, 2027 against 2099, and
    // does not keep the renewal from closing.
    c.serial = "0B";
    c.not_before = wire::parse_rfc3339("2026-01-01T00:00:00Z");
    c.not_after = wire::parse_rfc3339("2027-01-01T00:00:00Z");
    c.sans = {"web.example.test"};
    c.key_type = "ECDSA";
    c.key_size = 256;
    c.sig_alg = "ecdsa-with-SHA256";
    c.days_to_expiry = 200;
    c.fingerprint_sha256 = fp;
    scan.certificate = c;
    std::vector<nlohmann::ordered_json> summaries;
    // No sweep runs in this test, so the POST checked below was made within this call.
    agent::ingest_scan_results(state_, testsupport::typed_agent(add_agent("web1")), {scan},
                               summaries);

    ASSERT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", id), "closed");
    const auto posts = fake_->calls(AcmeEndpoint::RenewalInfoPost);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ((*posts[0].payload)["certID"], kCertId);
    const auto meta = *db::renewals::get_renewal(pool(), id)->metadata;
    EXPECT_EQ(meta["ari_replacement_status"], "reported");
    EXPECT_EQ(meta["key_source"], "vesko");
}

// The report writes its own members only: what was merged into the renewal
// after the caller read it stays.
TEST_F(Ari, TheReportKeepsWhatWasMergedMeanwhile) {
    RenewalSpec r;
    r.status = "verified";
    r.certificate_id = cert_id_;
    r.metadata = R"({"closure_vantage":"external"})";
    const auto id = add_renewal(r);
    // Kept from before the merge on purpose: this copy knows nothing of key_source.
    const auto read_before = db::renewals::get_renewal(pool(), id);
    db::renewals::merge_renewal_metadata(pool(), id, {{"key_source", "vesko"}});
    // Writing the whole metadata back from the old copy would lose key_source, so the report has
    // to merge its members into the stored row.
    lifecycle::maybe_mark_ari_replaced_for_renewal(state_, *read_before);
    const auto meta = *db::renewals::get_renewal(pool(), id)->metadata;
    EXPECT_EQ(meta["ari_replacement_status"], "reported");
    EXPECT_EQ(meta["key_source"], "vesko");
    EXPECT_EQ(meta["closure_vantage"], "external");
}

// A closed renewal is no longer in flight: a report its close could not
// make is made again by the sweep, until the CA has it.
TEST_F(Ari, AFailedReportOfAClosedRenewalIsMadeAgainByTheSweep) {
    const std::string fp(64, 'e');
    const auto id = installed_replacing(*this, cert_id_, fp);
    // A scan from the day after the install that shows the new fingerprint, which lets the renewal
    // close.
    add_scan("web.example.test", 443, fp, "2026-01-03T00:00:00+00:00", add_agent("web1"),
             "internal", 90);
    // Meets the first POST; the sweep's attempt gets the fake's ordinary answer and succeeds.
    fake_->script(AcmeEndpoint::RenewalInfoPost, AcmeAnswer::json(500, {{"detail", "busy"}}));

    // The renewal closes although the CA refused the report: here the error ends up in the
    // metadata and is not thrown at the caller, unlike in a direct call of the reporting function.
    EXPECT_EQ(services::renewal::close_after_install(state_, id), "closed");
    EXPECT_EQ(fake_->calls(AcmeEndpoint::RenewalInfoPost).size(), 1u);
    EXPECT_EQ((*db::renewals::get_renewal(pool(), id)->metadata)["ari_replacement_status"],
              "error");

    // Picks the closed renewal up again because its report is still marked as an error.
    lifecycle::advance_in_flight_renewals(state_);
    EXPECT_EQ(fake_->calls(AcmeEndpoint::RenewalInfoPost).size(), 2u);
    EXPECT_EQ((*db::renewals::get_renewal(pool(), id)->metadata)["ari_replacement_status"],
              "reported");
    // With the status now "reported", another sweep sends nothing and the count stays at two.
    lifecycle::advance_in_flight_renewals(state_);
    EXPECT_EQ(fake_->calls(AcmeEndpoint::RenewalInfoPost).size(), 2u);
}

}  // namespace
