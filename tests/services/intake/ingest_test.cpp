/*
 * Feeds agent reports, policy statuses and verification decisions into the intake code, then reads
 * back what reached the database, the activity feed and the log. Message parsing and naming
 * helpers are called directly; the rest runs on the store fixture, whose application state writes
 * its feed to the same test database. Input enters either as a subject with a JSON payload at the
 * message handlers or as typed structs at the ingest functions. A refused verification decision
 * ends in a log line, while a refused policy status handed to ingest_policy_status throws. Agents
 * are added first, because a scan row needs its agent's row to exist.
 */
#include <gtest/gtest.h>

#include "activity/activity.hpp"
#include "api/vesko_nats.hpp"
#include "core/clock.hpp"
#include "db/base/store_support.hpp"
#include "db/inventory/scans.hpp"
#include "fixture.hpp"
#include "services/intake/report.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using nlohmann::ordered_json;
namespace wr = wire::report::v1;
namespace ws = wire::scan::v1;

namespace {

// Adds nothing to the fixture; it gives the suite its own name and hands its tests state_, already
// wired to the activity feed.
class IngestTest : public intaketest::FeedDbTest {};

// The shape of one entry in a scan cycle's summaries. error is taken as JSON so that a test can
// pass nullptr, an empty string or a text. ordered_json keeps members in insertion order and
// compares them in that order, so an equality check against this also fixes the order of target,
// score, tier and error.
ordered_json summary(const char* target, int score, const char* tier, ordered_json error) {
    return {{"target", target}, {"score", score}, {"tier", tier}, {"error", error}};
}

// A scan with nothing wrong with it, which the tests then spoil one member at a time. Its
// certificate names the target as subject and as SAN, so it covers the name it was scanned at, and
// it carries no findings; stored as it is, it scores 100.
ws::ScanResult scan_of(const std::string& target, std::int64_t port = 443) {
    ws::ScanResult s;
    s.target = target;
    s.port = port;
    ws::CertInfo c;
    c.subject = target;
    c.issuer = "Test CA";
    c.serial = "0A1B";
    c.not_before = wire::parse_rfc3339("2026-01-01T00:00:00Z");
    c.not_after = wire::parse_rfc3339("2027-01-01T00:00:00Z");
    c.sans = {target};
    c.key_type = "ECDSA";
    c.key_size = 256;
    c.sig_alg = "ecdsa-with-SHA256";
    // Far enough from expiry to cost no points: a.example.test, scanned with this value, is
    // expected at 100 and "Exceptional".
    c.days_to_expiry = 200;
    s.certificate = c;
    return s;
}

}  // namespace

// One summary gives a message about that endpoint, several give a message about the cycle. The
// bool of the pair says whether an error was seen, and the text after it is compared in full, so a
// change of wording has to be made here too.
TEST(ScanCycleEvent, Messages) {
    using agent::scan_cycle_event;
    EXPECT_EQ(scan_cycle_event({summary("a.example.test", 92, "Strong", nullptr)}),
              std::make_pair(
                  false, std::string("Scan completed for `a.example.test` - score 92 (Strong)")));
    EXPECT_EQ(scan_cycle_event({summary("a", 0, "Failing", "timeout")}),
              std::make_pair(true, std::string("Scan of `a` had errors - timeout")));
    // An empty error string counts as no error, just as null does.
    EXPECT_FALSE(scan_cycle_event({summary("a", 90, "Strong", "")}).first);
    // Parentheses matter here: this makes five copies of one summary, where braces would make a
    // list of two elements, the number 5 and the summary.
    std::vector<ordered_json> five(5, summary("t", 90, "Strong", nullptr));
    EXPECT_EQ(scan_cycle_event(five).second, "Scan cycle completed - 5 endpoints scanned");
    // Spoils t1 to t4 and leaves the fifth entry clean, which gives "4 of 5". The message lists
    // three names and stands an ellipsis for t4.
    for (int i = 0; i < 4; ++i)
        five[i] = summary(("t" + std::to_string(i + 1)).c_str(), 0, "Failing", "x");
    EXPECT_EQ(
        scan_cycle_event(five),
        std::make_pair(true, std::string("Scan cycle completed with errors - 4 of 5 endpoints "
                                         "reported a scan error (t1, t2, t3, ...)")));
    std::vector<ordered_json> three{summary("a", 0, "F", "x"), summary("b", 0, "F", "x"),
                                    summary("c", 0, "F", "x")};
    // An entry without a target still counts as an error, hence "3 of 3", but it has no name to
    // list. The result is "a, c, ..." with the ellipsis kept although just two names are shown.
    three[1].erase("target");
    EXPECT_EQ(
        scan_cycle_event(three).second,
        "Scan cycle completed with errors - 3 of 3 endpoints reported a scan error (a, c, ...)");
}

// Three helpers with no database behind them: which paths belong to the system's trust store, how
// a fingerprint is brought to one form, and which name of a certificate stands for its endpoint.
TEST(LocalCerts, TrustStoreFingerprintAndEndpointName) {
    // Covers the bundle file, anything under the ca-certificates directory and the bare directory
    // itself, a hashed link of eight hex digits in either case with a numeric suffix, and a path
    // with a trailing space.
    for (const char* p :
         {"/etc/ssl/certs/ca-certificates.crt", "/usr/share/ca-certificates/x/y.crt",
          "/usr/share/ca-certificates/", "/etc/ssl/certs/a1B2c3D4.0", "/etc/ssl/cert.pem "})
        EXPECT_TRUE(agent::is_system_trust_store_path(p)) << p;
    // Near misses of the hashed link form: a suffix that is no number, seven hex digits instead of
    // eight, and more text after the number. An ordinary site certificate must not match either,
    // since a match makes ingest drop the certificate.
    for (const char* p : {"/etc/ssl/certs/a1b2c3d4.x", "/etc/ssl/certs/a1b2c3d.0",
                          "/etc/ssl/certs/a1b2c3d4.0.pem", "/etc/nginx/site.pem"})
        EXPECT_FALSE(agent::is_system_trust_store_path(p)) << p;
    // Outer blanks and the prefix go and the rest is lower-cased, but the colons between bytes
    // stay. The prefix is taken off repeatedly, so a doubled one leaves "ab", and blanks alone
    // give an empty string.
    EXPECT_EQ(agent::normalize_sha256_fingerprint(" SHA256:AB:CD "), "ab:cd");
    EXPECT_EQ(agent::normalize_sha256_fingerprint("sha256:sha256:ab"), "ab");
    EXPECT_EQ(agent::normalize_sha256_fingerprint("   "), "");
    wr::LocalCert c;
    // The wildcard is passed over and the next SAN is returned as it stands, leading blank
    // included. With no usable SAN the subject is tried: "nodot" gives nothing for want of a dot,
    // while " web.test " is accepted and, unlike the SAN, trimmed.
    c.sans = {"*.a.test", " x.test"};
    EXPECT_EQ(vesko_inventory::first_endpoint_name(c), " x.test");
    c.sans = {"*.a.test"};
    c.subject = "nodot";
    EXPECT_EQ(vesko_inventory::first_endpoint_name(c), std::nullopt);
    c.subject = " web.test ";
    EXPECT_EQ(vesko_inventory::first_endpoint_name(c), "web.test");
}

// Follows one good scan through everything it touches: the scan row, the matching inventory asset,
// the certificate sighting, the hostname record with its proof, and the serving.
TEST_F(IngestTest, ScanResultsAreScoredStoredAndSummarised) {
    testsupport::ScopedEnv key("BADGE_HMAC_SECRET", "badge-secret");
    const auto agent = add_agent("web1");
    // The asset has to be there before the ingest, with the same host and port as the scan, so
    // that the last_probe columns read below can be seen filled in from it.
    exec(
        "INSERT INTO inventory_assets (id, asset_key, hostname, port, created_at, updated_at)"
        " VALUES ('asset1', 'a.example.test:443', 'a.example.test', 443, canonical_now(), "
        "canonical_now())");
    // Three scans go in and two summaries come out. The wildcard name is no endpoint that could be
    // scanned, so it leaves neither a summary nor a row, and the third, which has no certificate,
    // is still summarised.
    std::vector<ws::ScanResult> scans{scan_of("a.example.test"), scan_of("*.wild.test")};
    ws::ScanResult bare;  // no target string, no port: "unknown" on 443
    bare.target = "";
    scans.push_back(bare);
    std::vector<ordered_json> summaries;
    agent::ingest_scan_results(state_, testsupport::typed_agent(agent), scans, summaries);

    // An ASSERT, because the next line indexes the vector and would read past its end if it were
    // empty.
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0], summary("a.example.test", 100, "Exceptional", nullptr));
    auto row = exec(
        "SELECT scan_type, vantage, score, tier, verification_code, hostname, port, "
        "findings_version, target_id FROM scans WHERE hostname = 'a.example.test'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["scan_type"].as<std::string>(), "agent_report");
    EXPECT_EQ(row[0]["vantage"].as<std::string>(), "internal");
    EXPECT_EQ(row[0]["verification_code"].as<std::string>().substr(0, 4), "KOR-");
    // The scan is not tied to a stored target; its target_id is derived from host and port, so the
    // same function called with the same pair must give the stored value.
    EXPECT_EQ(row[0]["target_id"].as<std::string>(),
              db::scans::synthetic_target_id("a.example.test", 443));
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE hostname LIKE '*%'"), "0");
    EXPECT_EQ(one("SELECT last_probe_score FROM inventory_assets WHERE id = 'asset1'"), "100");
    EXPECT_NE(one("SELECT last_probe_scan_id FROM inventory_assets WHERE id = 'asset1'"), "<none>");
    // The sighting, the hostname record and the serving.
    EXPECT_EQ(one("SELECT source FROM certificate_observations WHERE vesko_id = $1", agent),
              "agent_scan");
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records WHERE hostname = 'a.example.test'"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE hostname = 'a.example.test'"), "1");
    // The served certificate covers the name it was scanned at: the proof latches, stamped now.
    EXPECT_EQ(one("SELECT proof_state FROM hostname_records WHERE hostname = 'a.example.test'"),
              "served_observed");
    EXPECT_EQ(one("SELECT last_served_observed_at IS NOT NULL FROM hostname_records WHERE "
                  "hostname = 'a.example.test'"),
              "t");
}

// Two sweeps of one agent's disk. ingest_local_certs records what was found and returns it grouped
// by path; reconcile_cert_paths then takes that result and the scanned roots and lets go of paths
// that no longer hold what they held. It has to run second, as it works from the result of the
// first.
TEST_F(IngestTest, LocalCertificatesAndPathReconciliation) {
    const auto agent = add_agent("web1");
    auto cert = [](std::string serial, std::string path) {
        wr::LocalCert c;
        c.path = std::move(path);
        c.serial = std::move(serial);
        c.subject = "shop.test";
        c.issuer = "CA";
        c.not_before = wire::parse_rfc3339("2026-01-01T00:00:00Z");
        c.not_after = wire::parse_rfc3339("2027-01-01T00:00:00Z");
        c.sans = {"shop.test"};
        return c;
    };
    // Three certificates in two files, plus one in the system bundle. Serials 02 and 03 share a
    // path, so the group of bundle.pem has two members; 99 is counted in dropped_trust_store and
    // never gets an observation, which is why three rows are expected and not four.
    std::vector<wr::LocalCert> first{
        cert("01", "/etc/app/old.pem"), cert("02", "/etc/app/bundle.pem"),
        cert("03", "/etc/app/bundle.pem"), cert("99", "/etc/ssl/certs/ca-certificates.crt")};
    first[1].files = {{"/etc/app/bundle.pem", "bundle", 2}};
    auto r = agent::ingest_local_certs(pool(), testsupport::typed_agent(agent), first);
    EXPECT_EQ(r.dropped_trust_store, 1u);
    EXPECT_EQ(r.groups.at("/etc/app/bundle.pem").size(), 2u);
    agent::reconcile_cert_paths(pool(), testsupport::typed_agent(agent), r, {"/etc/app/"});
    EXPECT_EQ(one("SELECT count(*) FROM certificate_observations WHERE cert_file_path IS NOT NULL"),
              "3");
    // The three certificates carry the same single name, so they meet in one asset, on the default
    // port 443, and in one serving.
    EXPECT_EQ(one("SELECT count(*) FROM inventory_assets WHERE asset_key = 'shop.test:443'"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE hostname = 'shop.test'"), "1");

    // Next sweep: old.pem vanished, bundle.pem now holds one new certificate.
    auto second = agent::ingest_local_certs(pool(), testsupport::typed_agent(agent),
                                            {cert("04", "/etc/app/bundle.pem")});
    // The root is given without its trailing slash this time and must cover the same files as
    // "/etc/app/" did.
    agent::reconcile_cert_paths(pool(), testsupport::typed_agent(agent), second, {"/etc/app"});
    // Reads just the observations that still hold a path: 01 lost its file, and 02 and 03 were
    // replaced in theirs, which leaves 04. It does not tell whether the older rows were deleted or
    // merely lost their path.
    EXPECT_EQ(
        one("SELECT string_agg(i.serial, ',') FROM certificate_observations o JOIN cert_identities"
            " i ON i.identity_key = o.identity_key WHERE o.cert_file_path IS NOT NULL"),
        "04");
}

// Times are brought to UTC before they are stored, and a stored status gives way only to a newer
// one. Newer means a higher envelope version first, and within one version a later validated_at.
TEST_F(IngestTest, PolicyStatusIsStoredInUtc) {
    const auto agent = add_agent("web1");
    // validated_at carries an offset on purpose: 03:04:05 at +02:00 is 01:04:05 in UTC, the value
    // the later steps are measured against. The payload does not name the agent; that comes from
    // the subject.
    const std::string payload =
        R"({"event_type":"acceptance_policy_applied","fleet_scope":"default","envelope_version":7,)"
        R"("policy_generated_at":"2025-03-01T00:00:00Z","validated_at":"2025-03-01T03:04:05+02:00",)"
        R"("signing_key_id":"kid1"})";
    vesko_nats::handle_policy_status(state_, "korvane.vesko." + agent + ".policy_status", payload);
    EXPECT_EQ(one("SELECT policy_validated_at FROM acceptance_policy_pull_status"),
              "2025-03-01T01:04:05+00:00");
    EXPECT_EQ(one("SELECT policy_generated_at FROM acceptance_policy_pull_status"),
              "2025-03-01T00:00:00+00:00");
    wire::policy_status::v1::PolicyStatus s = wire::policy_status::v1::read_policy_status(payload);
    // Delivered out of order, an older status never replaces a newer one:
    // 7 then 5 keeps 7; of one version the later validation wins.
    s.envelope_version = 5;
    vesko_nats::ingest_policy_status(pool(), testsupport::typed_agent(agent), s);
    EXPECT_EQ(one("SELECT envelope_version FROM acceptance_policy_pull_status"), "7");
    // The same version with an earlier validation, 00:30:00 against the stored 01:04:05, so kid1
    // stays.
    s.envelope_version = 7;
    s.validated_at = wire::parse_rfc3339("2025-03-01T00:30:00Z");
    s.signing_key_id = "earlier";
    vesko_nats::ingest_policy_status(pool(), testsupport::typed_agent(agent), s);
    EXPECT_EQ(one("SELECT signing_key_id FROM acceptance_policy_pull_status"), "kid1");
    // Half a second after the stored time. It wins, so the comparison must not cut off the
    // fraction.
    s.validated_at = wire::parse_rfc3339("2025-03-01T01:04:05.5Z");
    s.signing_key_id = "later";
    vesko_nats::ingest_policy_status(pool(), testsupport::typed_agent(agent), s);
    EXPECT_EQ(one("SELECT signing_key_id FROM acceptance_policy_pull_status"), "later");
    // A higher version wins although its validation is about two months older, which shows that
    // the time decides only between equal versions.
    s.envelope_version = 8;
    s.validated_at = wire::parse_rfc3339("2025-01-01T00:00:00Z");
    vesko_nats::ingest_policy_status(pool(), testsupport::typed_agent(agent), s);
    EXPECT_EQ(one("SELECT envelope_version FROM acceptance_policy_pull_status"), "8");
    // Each entry breaks one field of a status that is otherwise valid, so the message can come
    // from that field alone. 9223372036854775808 is 2^63, one more than a signed 64-bit column can
    // hold; the event type differs from the accepted one just in its first letter, so case counts.
    const std::pair<std::function<void(wire::policy_status::v1::PolicyStatus&)>, const char*>
        bad[] = {
            {[](auto& x) { x.event_type = "Acceptance_policy_applied"; },
             "unsupported policy status event_type Acceptance_policy_applied"},
            {[](auto& x) { x.envelope_version = 0; },
             "policy pull status envelope_version must be positive"},
            {[](auto& x) { x.envelope_version = 9223372036854775808ull; },
             "policy status envelope_version exceeds supported range"},
            {[](auto& x) { x.fleet_scope = "  "; }, "policy pull status fleet_scope is empty"},
        };
    // Works on a copy, so one fault does not carry over into the next case. The ADD_FAILURE is
    // reached if nothing is thrown, and an exception of another type escapes the catch and fails
    // the test as well.
    for (const auto& [mutate, text] : bad) {
        auto x = s;
        mutate(x);
        try {
            vesko_nats::ingest_policy_status(pool(), testsupport::typed_agent(agent), x);
            ADD_FAILURE() << text;
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

// The id is the third token of the subject and needs a dot after it. What follows that dot may be
// empty or have several tokens, but without the dot, with an empty id, or with another or
// differently cased prefix there is no id.
TEST(VeskoSubjects, AgentIdFromSubject) {
    using vesko_nats::agent_id_from_subject;
    for (const char* s :
         {"korvane.vesko.abc.report", "korvane.vesko.abc.report.extra", "korvane.vesko.abc."})
        EXPECT_EQ(agent_id_from_subject(s), std::optional<std::string_view>("abc")) << s;
    for (const char* s : {"korvane.vesko.abc", "korvane.vesko..report", "Korvane.vesko.abc.report",
                          "korvane.ostrel.abc.report"})
        EXPECT_EQ(agent_id_from_subject(s), std::nullopt) << s;
}

namespace {

// Binds `agent` to the resource of `uri`, as enrollment does.
void bind_resource(testsupport::StoreTest& t, const std::string& agent, const std::string& uri,
                   const std::string& status = "active") {
    // Joins the last part of the URI to the first eight characters of the agent, so that two
    // agents bound to one URI get different binding ids.
    const auto resource = "res-" + uri.substr(uri.rfind('/') + 1) + "-" + agent.substr(0, 8);
    t.exec(
        "INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at) "
        "VALUES ($1, $2, 'agent', canonical_now(), canonical_now()) ON CONFLICT DO NOTHING",
        resource, uri);
    // The resource is looked up by its URI and not by the id built above: if the URI was already
    // there, the insert before this did nothing and the row keeps the id it was first given.
    t.exec(
        "INSERT INTO bindings (id, identity_id, resource_id, status, created_at, updated_at) "
        "VALUES ($1, $2::uuid, (SELECT id FROM resources WHERE spiffe_uri = $3), $4, "
        "canonical_now(), canonical_now())",
        "bind-" + resource, agent, uri, status);
}

}  // namespace

TEST_F(IngestTest, VerificationDecisionsAuditReviewAndActivity) {
    const auto agent = add_agent("web1");
    bind_resource(*this, agent, "spiffe://t/agent/web1");
    const std::string subject = "korvane.vesko." + agent + ".verification_decision";
    // Builds the JSON payload by hand. The two flags decide the outcome: equal ones agree,
    // different ones are a divergence. The evaluation time has an offset, so the stored forms can
    // be checked for conversion to UTC.
    auto decision = [](bool would, bool observed, const char* extra = "") {
        return std::string(R"({"event_type":"verification_decision","mode":"enforce",)") +
               R"("local_resource_uri":"spiffe://t/agent/web1","would_accept":)" +
               (would ? "true" : "false") + R"(,"observed_accept":)" +
               (observed ? "true" : "false") +
               R"(,"evaluated_at":"2025-03-01T03:04:05+02:00","policy_version":3)" + extra + "}";
    };
    // Policy and handshake agree, so the decision is audited but opens no review.
    vesko_nats::handle_verification_decision(state_, subject, decision(true, true));
    EXPECT_EQ(one("SELECT count(*) FROM audit_log WHERE event_type = 'verification_decision'"),
              "1");
    EXPECT_EQ(one("SELECT count(*) FROM verifier_divergence_reviews"), "0");
    // Five equal divergences fold into one review that counts them, while each still gets its own
    // audit row; last_audit_id must then point at the newest of these.
    for (int i = 0; i < 5; ++i)
        vesko_nats::handle_verification_decision(state_, subject, decision(true, false));
    EXPECT_EQ(one("SELECT occurrence_count FROM verifier_divergence_reviews"), "5");
    EXPECT_EQ(one("SELECT evaluated_at FROM verifier_divergence_reviews"),
              "2025-03-01T01:04:05+00:00");
    EXPECT_EQ(one("SELECT actor FROM audit_log WHERE event_type = 'verification_decision' LIMIT 1"),
              "vesko:" + agent);
    EXPECT_EQ(
        one("SELECT last_audit_id = (SELECT id FROM audit_log ORDER BY created_at DESC LIMIT 1)"
            " FROM verifier_divergence_reviews"),
        "t");
    // No ORDER BY is needed, since the six decisions audited so far share their evaluation time.
    // The size pins the number of members in detail, so adding or removing one means changing this
    // figure. The time is written with "Z" here and with "+00:00" in the review.
    auto detail = nlohmann::json::parse(one("SELECT detail FROM audit_log LIMIT 1"));
    EXPECT_EQ(detail.size(), 21u);
    EXPECT_EQ(detail["evaluated_at"], "2025-03-01T01:04:05Z");
    EXPECT_EQ(one("SELECT message FROM activity_events WHERE category = 'verification' ORDER BY "
                  "timestamp DESC LIMIT 1"),
              "vesko " + agent +
                  ": acceptance-policy verdict disagreed with its handshake (policy would have "
                  "accepted, connection was rejected) - review on the Activity page");
    // A review that was settled must not hide a new divergence: the next one sets it back to open.
    exec("UPDATE verifier_divergence_reviews SET status = 'resolved'");
    vesko_nats::handle_verification_decision(state_, subject, decision(true, false));
    EXPECT_EQ(one("SELECT status FROM verifier_divergence_reviews"), "open");

    // A divergent decision beyond the bigint range is refused; an agreeing one passes.
    const std::string huge = R"(,"policy_version":18446744073709551615)";
    auto big = decision(false, true);
    // 19 is the length of the text being replaced, from its comma to the 3. The new value is 2^64
    // - 1, which fits an unsigned 64-bit integer but not a bigint.
    big.replace(big.find(R"(,"policy_version":3)"), 19, huge);
    // The refusal has to come before anything is written, or an audit row would remain for a
    // decision that was not taken. The handler does not throw; the unchanged count is what shows
    // the refusal.
    const auto before = one("SELECT count(*) FROM audit_log");
    vesko_nats::handle_verification_decision(state_, subject, big);
    EXPECT_EQ(one("SELECT count(*) FROM audit_log"), before);
    // Neither side accepted, so this agrees and needs no review row. The audit row keeps the full
    // number, digit for digit.
    auto agreeing = decision(false, false);
    agreeing.replace(agreeing.find(R"(,"policy_version":3)"), 19, huge);
    vesko_nats::handle_verification_decision(state_, subject, agreeing);
    EXPECT_EQ(one("SELECT policy_version FROM audit_log ORDER BY created_at DESC LIMIT 1"),
              "18446744073709551615");
    EXPECT_EQ(one("SELECT message FROM activity_events ORDER BY timestamp DESC LIMIT 1"),
              "vesko " + agent + ": peer verification rejected - no reason given");
}

// A decision is filed only under a resource the sending agent is bound to,
// under its own id or one of its identities, and only with an evaluation
// time the database holds; a refused one leaves no audit row, no review,
// and a WARN and an activity entry that say why.
TEST_F(IngestTest, VerificationDecisionsAreFiledOnlyUnderTheSendersOwnResources) {
    const auto web1 = add_agent("web1");
    const auto new1 = add_agent("new1");
    bind_resource(*this, web1, "spiffe://t/agent/web1");
    bind_resource(*this, new1, "spiffe://t/agent/new1");
    // This agent's own binding, but revoked: having once held a resource is not enough to file
    // under it.
    bind_resource(*this, new1, "spiffe://t/agent/old1", "revoked");
    const auto identity = db::store_support::new_uuid();
    // An identity with its own id that points to new1 through agent_id. The binding made next
    // hangs on the identity, so it is found only by going from the agent to its identities.
    exec(
        "INSERT INTO identities (id, identity_type, name, agent_id, created_at, updated_at) "
        "VALUES ($1::uuid, 'agent', 'new1', $2::uuid, canonical_now(), canonical_now())",
        identity, new1);
    bind_resource(*this, identity, "spiffe://t/service/api");
    const auto decision = [](const std::string& uri, const std::string& at) {
        return R"({"event_type":"verification_decision","mode":"enforce","local_resource_uri":")" +
               uri + R"(","would_accept":false,"observed_accept":true,"evaluated_at":")" + at +
               R"("})";
    };
    // One decision and what should come of it. refusal is looked for inside the log text, so it
    // may be just the start of the message, as in the last case.
    struct Case {
        const char* name;
        std::string uri;
        std::string at;
        std::string refusal;  // empty: filed
    };
    const Case cases[] = {
        {"its own resource", "spiffe://t/agent/new1", "2026-03-01T00:00:00Z", ""},
        {"a resource of one of its identities", "spiffe://t/service/api", "2026-03-01T00:00:00Z",
         ""},
        {"another agent's resource", "spiffe://t/agent/web1", "2026-03-01T00:00:00Z",
         "verification decision local_resource_uri spiffe://t/agent/web1 is not a resource of "
         "this agent"},
        {"a resource nobody holds", "spiffe://t/agent/ghost", "2026-03-01T00:00:00Z",
         "verification decision local_resource_uri spiffe://t/agent/ghost is not a resource of "
         "this agent"},
        {"a resource its binding to was revoked", "spiffe://t/agent/old1", "2026-03-01T00:00:00Z",
         "verification decision local_resource_uri spiffe://t/agent/old1 is not a resource of "
         "this agent"},
        {"an evaluation time of year 0000", "spiffe://t/agent/new1", "0000-01-01T00:00:00Z",
         "verification decision evaluated_at"},
    };
    // The sender is new1 throughout; only the URI and the time in the payload change, so
    // acceptance has to follow from the subject's agent and not from what the payload claims.
    const std::string subject = "korvane.vesko." + new1 + ".verification_decision";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reviews are cleared so that a filed decision leaves exactly one. The audit rows are
        // kept, so those are compared with the count taken just before the call.
        exec("DELETE FROM verifier_divergence_reviews");
        const auto audits = std::stoi(
            one("SELECT count(*) FROM audit_log WHERE event_type = 'verification_decision'"));
        // A fresh capture for each case, so a refusal logged for an earlier one cannot satisfy the
        // check.
        testsupport::LogCapture log;
        vesko_nats::handle_verification_decision(state_, subject, decision(c.uri, c.at));
        const auto filed = c.refusal.empty() ? 1 : 0;
        EXPECT_EQ(one("SELECT count(*) FROM verifier_divergence_reviews"), std::to_string(filed));
        EXPECT_EQ(one("SELECT count(*) FROM audit_log WHERE event_type = 'verification_decision'"),
                  std::to_string(audits + filed));
        const auto text = log.text();
        if (c.refusal.empty()) {
            EXPECT_EQ(one("SELECT agent_id FROM verifier_divergence_reviews"), new1);
            EXPECT_EQ(text.find("failed to ingest verification_decision"), std::string::npos)
                << text;
        } else {
            EXPECT_NE(text.find("vesko_nats: failed to ingest verification_decision"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        }
    }
    EXPECT_EQ(one("SELECT count(*) FROM verifier_divergence_reviews WHERE local_resource_uri = "
                  "'spiffe://t/agent/web1'"),
              "0");
}

// What a report's scans make of their faults: a bad finding, an absent
// member, a refused row, a name or port no endpoint has.
TEST_F(IngestTest, ScanFaultsCostOnlyThemselves) {
    testsupport::ScopedEnv key("BADGE_HMAC_SECRET", "badge-secret");
    const auto agent = add_agent("web1");
    const auto row_of = [&](const std::string& host) {
        return exec(
            "SELECT score, tier, verification_code, port, target_id FROM scans WHERE "
            "hostname = $1",
            host);
    };
    testsupport::LogCapture log;

    // A Vesko's failed cert_revoked without a remediation zeroes the score;
    // a finding that does not read is dropped alone, named in a WARN.
    auto revoked = scan_of("revoked.example.test");
    // The first finding deducts 0 and has no remediation, yet must still bring the score to 0
    // because the certificate is revoked. The second has the status "error", which does not read;
    // it is dropped without taking the scan or the first finding with it.
    revoked.findings = {
        {"certificate", "cert_revoked", "fail", "critical", 0, "revoked", std::nullopt},
        {"certificate", "odd_check", "error", "high", 5, "d", "r"}};
    // No port, no target, no days_to_expiry: 443, "unknown", and a
    // certificate good for months is not about to expire.
    auto bare = scan_of("x");
    bare.target.reset();
    bare.port.reset();
    bare.certificate->days_to_expiry.reset();
    // Matches the fallback name, so the certificate covers the host the scan is filed under.
    bare.certificate->sans = {"unknown"};
    std::vector<ordered_json> summaries;
    agent::ingest_scan_results(state_, testsupport::typed_agent(agent), {revoked, bare}, summaries);

    auto r = row_of("revoked.example.test");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["score"].as<int>(), 0);
    EXPECT_EQ(r[0]["tier"].as<std::string>(), "Failing");
    EXPECT_TRUE(r[0]["verification_code"].is_null());
    EXPECT_NE(log.text().find("agent scan finding dropped"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("check=odd_check"), std::string::npos);
    r = row_of("unknown");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["port"].as<int>(), 443);
    EXPECT_EQ(r[0]["target_id"].as<std::string>(), db::scans::synthetic_target_id("unknown", 443));
    EXPECT_EQ(r[0]["score"].as<int>(), 100);
    EXPECT_EQ(r[0]["tier"].as<std::string>(), "Exceptional");
    // The jsonb operator ? asks whether the key exists. An absent days_to_expiry has to stay
    // absent in the stored row and not turn into a number such as 0.
    EXPECT_EQ(
        one("SELECT cert_info::jsonb ? 'days_to_expiry' FROM scans WHERE hostname = 'unknown'"),
        "f");

    // A control character in the name, a port no endpoint has: that scan
    // alone is refused, with a WARN; the good one beside them is stored.
    struct Bad {
        std::string target;
        std::int64_t port;
        const char* error;
    };
    // The first name needs its explicit length of 16, since a plain literal would end at the NUL
    // and become "a". The last port is 2^32 + 443: cut to 32 bits it would pass as 443, so the
    // range has to be checked on the full value.
    const Bad bad[] = {
        {std::string("a\0b.example.test", 16), 443, "target holds a control character"},
        {"tab\t.example.test", 443, "target holds a control character"},
        {"p0.example.test", 0, "port 0 is outside 1..65535"},
        {"p70000.example.test", 70000, "port 70000 is outside 1..65535"},
        {"neg.example.test", -443, "port -443 is outside 1..65535"},
        {"wrap.example.test", 4294967739, "port 4294967739 is outside 1..65535"}};
    // 65535 is the highest port allowed, so the good scan also tests the upper edge of the range.
    std::vector<ws::ScanResult> scans{scan_of("fine.example.test", 65535)};
    for (const auto& b : bad) scans.push_back(scan_of(b.target, b.port));
    summaries.clear();
    const auto before = one("SELECT count(*) FROM scans");
    agent::ingest_scan_results(state_, testsupport::typed_agent(agent), scans, summaries);
    EXPECT_EQ(summaries.size(), 1u);
    EXPECT_EQ(std::stoi(one("SELECT count(*) FROM scans")), std::stoi(before) + 1);
    EXPECT_EQ(row_of("fine.example.test").size(), 1u);
    for (const auto& b : bad) EXPECT_NE(log.text().find(b.error), std::string::npos) << b.error;
    // LIKE 'a%' would catch the first name had it been stored cut off at its NUL.
    EXPECT_EQ(
        one("SELECT count(*) FROM scans WHERE hostname LIKE 'a%' OR port NOT BETWEEN 1 AND 65535"),
        "0");

    // A row the database refuses (no agent row) is named at WARN, not lost
    // without a word; the rest of the scan's writes still run.
    const std::string ghost = "6f1c1a8e-0000-4000-8000-00000000abcd";
    // The id is a well-formed UUID with no row in agents, so the scan passes the checks on its own
    // content and fails on the foreign key named below.
    summaries.clear();
    agent::ingest_scan_results(state_, testsupport::typed_agent(ghost),
                               {scan_of("ghost.example.test")}, summaries);
    EXPECT_EQ(row_of("ghost.example.test").size(), 0u);
    const auto text = log.text();
    const auto at = text.find("agent scan row not stored");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the whole log line around the match, so that level, agent, target and constraint
    // are shown to stand in one entry. If the match is on the first line, rfind gives npos, and
    // npos + 1 wraps to 0, the start of the text.
    const auto start = text.rfind('\n', at) + 1;
    const auto line = text.substr(start, text.find('\n', at) - start);
    EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
    EXPECT_NE(line.find("agent_id=" + ghost), std::string::npos) << line;
    EXPECT_NE(line.find("target=ghost.example.test"), std::string::npos) << line;
    EXPECT_NE(line.find("scans_agent_id_fkey"), std::string::npos) << line;
}

// A running interval beyond the 32-bit range is one WARN; the running value
// is not stored, nothing is queued, and the rest of the report goes in.
TEST_F(IngestTest, AnOutOfRangeIntervalCostsOnlyTheReconciliation) {
    const auto agent = add_agent("web1");
    exec("UPDATE agents SET scan_interval_running_seconds = 3600 WHERE id = $1::uuid", agent);
    // 2147483648 is 2^31, the first value past a signed 32-bit integer; the other is 2^64 - 1,
    // which would turn into -1 if it were simply narrowed. The log is captured anew for each, so
    // one WARN is expected per report.
    for (const std::uint64_t seconds : {2147483648ull, 18446744073709551615ull}) {
        testsupport::LogCapture log;
        wr::AgentReport r;
        r.agent_id = agent;
        r.hostname = "web1.test";
        r.scan_interval_seconds = seconds;
        r.scan_results = std::vector<ws::ScanResult>{scan_of("iv.example.test")};
        agent::process_agent_report(state_, testsupport::typed_agent(agent), r);
        std::size_t warns = 0;
        const auto text = log.text();
        for (auto at = text.find("scan interval reconcile failed"); at != std::string::npos;
             at = text.find("scan interval reconcile failed", at + 1))
            ++warns;
        EXPECT_EQ(warns, 1u) << seconds;
        EXPECT_NE(text.find("set_scan_interval_running: seconds out of range"), std::string::npos);
    }
    EXPECT_EQ(one("SELECT scan_interval_running_seconds FROM agents WHERE id = $1::uuid", agent),
              "3600");
    EXPECT_EQ(one("SELECT count(*) FROM commands"), "0");
    // One row from each of the two reports: scans of the same host are added, not overwritten.
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE hostname = 'iv.example.test'"), "2");
}

// A report whose one finding, one scan or one disk certificate does not
// read keeps everything else: the other scans, the disk certificates, the
// hooks and the interval are stored, and each dropped element is one WARN.
TEST_F(IngestTest, OneBadElementCostsOnlyItself) {
    const auto agent = add_agent("web1");
    testsupport::LogCapture log;
    // Written as raw JSON because typed structs could not hold these faults: a deduction that is a
    // string, a port that is a string, and a disk certificate with nothing but its path. Each
    // faulty element stands beside good ones.
    const std::string report =
        R"({"agent_id":")" + agent +
        R"(","hostname":"web1","timestamp":"2026-03-01T12:00:00Z",)"
        R"("scan_results":[{"target":"nan.example.test","port":443,"findings":[)"
        R"({"category":"tls","check":"weak","status":"fail","severity":"high","deduction":"NaN"}]},)"
        R"({"target":"bad.example.test","port":"443"},)"
        R"({"target":"fine.example.test","port":443}],)"
        R"("local_certs":[{"path":"/etc/tls/broken.pem"},)"
        R"({"path":"/etc/tls/a.pem","subject":"CN=a","issuer":"CN=i","serial":"0A","not_before":"2026-01-01T00:00:00Z",)"
        R"("not_after":"2027-01-01T00:00:00Z","sig_alg":"sha256","is_expired":false,"days_to_expiry":300,)"
        R"("files":[{"path":"/etc/tls/a.pem","shape":"leaf","cert_count":1}]}],)"
        R"("hooks":[{"event":"deploy","path":"/etc/hooks/reload","sha256":"ab","mode":"0755"}],)"
        R"("scan_interval_seconds":300})";
    vesko_nats::handle_report_msg(
        state_, nats::Message{"korvane.vesko." + agent + ".report", std::nullopt, report});
    // nan.example.test is kept although its finding was dropped, so a fault costs the innermost
    // element that holds it and not the scan around it.
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE hostname IN ('nan.example.test', "
                  "'fine.example.test')"),
              "2");
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE hostname = 'bad.example.test'"), "0");
    EXPECT_EQ(one("SELECT scan_interval_running_seconds FROM agents WHERE id = $1::uuid", agent),
              "300");
    EXPECT_NE(one("SELECT reported_hooks::text FROM agents WHERE id = $1::uuid", agent)
                  .find("/etc/hooks/reload"),
              std::string::npos);
    // The payload as a whole must not be called invalid. Each dropped element is named by its
    // path, with its position in the array that was sent, so an operator can find it in the
    // report.
    const auto text = log.text();
    EXPECT_EQ(text.find("invalid report payload"), std::string::npos) << text;
    for (const char* element : {"element=scan_results[0].findings[0]", "element=scan_results[1]",
                                "element=local_certs[0]"})
        EXPECT_NE(text.find(element), std::string::npos) << element << "\n" << text;
}

// A declared, scanned or subject name is a host name once one trailing dot
// is taken off and it is lower-cased, or it is dropped from the report (the
// rest kept) with one WARN an episode naming the agent; a DN subject gives
// its CN.
TEST_F(IngestTest, NamesThatAreNoHostNamesAreDroppedAndTheRestKept) {
    const auto web = add_agent("web1");
    const auto disk = add_agent("disk1");
    testsupport::LogCapture log;
    // Counts over the whole capture, so the figures expected below are running totals: 2 after the
    // first report of both agents, still 2 after a repeat, 3 after a new episode.
    const auto warns = [&] {
        std::size_t n = 0;
        const auto text = log.text();
        for (auto at = text.find("are no host names"); at != std::string::npos;
             at = text.find("are no host names", at + 1))
            ++n;
        return n;
    };
    // Sends one report for the given agent, web1 with declared targets and scans, disk1 with disk
    // certificates. With bad set, names that are no host names are added to the good ones. The "#
    // a comment" line is there even in the clean report, and must not count as a bad name, or that
    // report would not end the episode.
    const auto report = [&](const std::string& agent, bool bad) {
        wr::AgentReport r;
        r.agent_id = agent;
        r.hostname = agent == web ? "web1.test" : "disk1.test";
        if (agent == web) {
            r.declared_targets =
                std::vector<std::string>{"SHOP.corp.test.:8443", "ok.corp.test", "# a comment"};
            r.scan_results =
                std::vector<ws::ScanResult>{scan_of("SHOP.corp.test."), scan_of("ok.corp.test")};
            // Three bad declared targets and three bad scan targets in one report still make one
            // WARN.
            if (bad) {
                for (const char* d : {"<b>.corp.test", "a b.corp.test:443", "x(y).corp.test"})
                    r.declared_targets->push_back(d);
                for (const char* s : {"p/q.corp.test", "<script>.corp.test", "sp ace.corp.test"})
                    r.scan_results->push_back(scan_of(s));
            }
        } else {
            // This CN has a capital letter and a colon, neither of which may reach
            // hostname_records; the SAN beside it is a plain host name.
            auto named = intaketest::disk_cert("0A01", "/etc/tls/a.pem", "a.disk.test");
            named.subject = "O=Korvane Ostrel,CN=service:A.disk.test";
            auto dn = intaketest::disk_cert("0A02", "/etc/tls/b.pem", "b.disk.test");
            dn.subject = "CN=b.disk.test";
            std::vector<wr::LocalCert> certs{named, dn};
            if (bad) {
                // The subject has a blank in its CN, but the SAN is good. Dropping the subject
                // must therefore leave both the certificate and the name c.disk.test on record.
                auto odd = intaketest::disk_cert("0A03", "/etc/tls/c.pem", "c.disk.test");
                odd.subject = "CN=c d.disk.test";
                certs.push_back(odd);
            }
            r.local_certs = certs;
        }
        agent::process_agent_report(state_, testsupport::typed_agent(agent), r);
    };

    report(web, true);
    report(disk, true);
    EXPECT_EQ(warns(), 2u) << log.text();
    for (const auto& agent : {web, disk})
        EXPECT_NE(log.text().find("agent_id=" + agent), std::string::npos) << log.text();
    // The same again is the same episode; a clean report ends it.
    report(web, true);
    EXPECT_EQ(warns(), 2u) << log.text();
    // The clean report ends the episode, so the same bad names after it are warned about once
    // more.
    report(web, false);
    report(web, true);
    EXPECT_EQ(warns(), 3u) << log.text();

    const auto names = [&](const char* sql) {
        std::vector<std::string> out;
        for (const auto& row : exec(sql)) out.push_back(row[0].c_str());
        return out;
    };
    using V = std::vector<std::string>;
    // The last report sent held bad names too, and just the two good ones are stored: the one
    // without a port gets 443, the other loses its trailing dot and its capitals. The parentheses
    // around V{...} keep the macro from splitting the list at its comma.
    EXPECT_EQ(names("SELECT hostname || ':' || port FROM agent_declared_targets ORDER BY 1"),
              (V{"ok.corp.test:443", "shop.corp.test:8443"}));
    // The query lower-cases the names itself, so this checks the trailing dot and the dropped
    // names, not the case in which a scan's host is stored.
    EXPECT_EQ(names("SELECT DISTINCT lower(hostname) FROM scans ORDER BY 1"),
              (V{"ok.corp.test", "shop.corp.test"}));
    EXPECT_EQ(
        names("SELECT hostname FROM hostname_records WHERE hostname LIKE '%disk%' ORDER BY 1"),
        (V{"a.disk.test", "b.disk.test", "c.disk.test"}));
    // Looks for a character no host name has, with the asterisk let through for wildcards, or for
    // a trailing dot that was left on.
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records WHERE hostname ~ '[^a-z0-9.*-]' OR "
                  "hostname LIKE '%.'"),
              "0");
    // The certificate whose subject was dropped is still on record.
    EXPECT_EQ(one("SELECT count(*) FROM certificate_observations WHERE cert_file_path = "
                  "'/etc/tls/c.pem'"),
              "1");
}
