// The sweep's autopilot phase end to end in process: PostgreSQL, a
// nats-server and a simulated Vesko answering the pre-flight; one armed
// endpoint whose certificate is past half its lifetime.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "lifecycle/sweep.hpp"
#include "services/renewal.hpp"
#include "services/renewal_fixture.hpp"
#include "support/feed_state.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace renewaltest;

namespace {

// Builds an estate with one armed endpoint whose certificate expires in 20 days, then runs whole
// sweeps against it and checks what they leave behind. SetUp needs its order: the activity feed
// and the message intake come first, then the agent, since the serving and the route refer to its
// id. Tests add a profile with bind_profile and, where an answer is needed, a simulated Vesko with
// vesko(), both before sweep(). They then compare the summary counters with the commands received,
// the rows in PostgreSQL and the activity messages.
class Autopilot : public RenewalTest {
  protected:
    // The host is fixed at construction because SetUp derives the serving, the route, the
    // certificate subject and the target id from it. A subclass changes the name here and gets the
    // same estate.
    explicit Autopilot(std::string host = "web.internal") : kHost(std::move(host)) {}
    void SetUp() override {
        RenewalTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // set-up would go on with a fixture that is not ready.
        if (IsSkipped()) return;
        testsupport::with_activity_feed(*state_, pool_);
        start_nats_and_intake();
        agent_ = add_live_agent("edge-1");
        add_serving(agent_, kHost);
        route_domain(kHost, agent_);
        exec(
            "UPDATE hostname_records SET fleet_state = 'fleet_autopilot', autopilot_enabled = 1"
            " WHERE hostname = $1",
            kHost);
        CertSpec c;
        c.subject = kHost;
        c.serial = "0a0b";
        c.target_id = std::string("t-") + kHost;
        c.not_after =
            core::format_canonical(std::chrono::system_clock::now() + std::chrono::hours(24 * 20));
        cert_ = add_cert(c);
        // The payload tests expect install_path "/etc/ssl/web", which is the directory of this
        // file.
        exec(
            "UPDATE certificate_observations SET cert_file_path = '/etc/ssl/web/cert.pem'"
            " WHERE id = $1",
            cert_);
    }
    // Runs one complete sweep on the calling thread. The summary covers that call alone, so two
    // calls in a test give separate counts.
    lifecycle::SweepSummary sweep() {
        return lifecycle::check_all(*state_, std::chrono::steady_clock::now());
    }
    // Rows with equal timestamps come back in no fixed order, so tests with several messages
    // should match on content and not on position.
    std::vector<std::string> feed() {
        std::vector<std::string> out;
        for (const auto& row : exec("SELECT message FROM activity_events ORDER BY timestamp"))
            out.push_back(row[0].c_str());
        return out;
    }
    const std::string kHost;
    std::string agent_, cert_;
};

// A public name, which the built-in CA refuses.
class PublicAutopilot : public Autopilot {
  protected:
    PublicAutopilot() : Autopilot("web.example.test") {}
};

TEST_F(Autopilot, ADueCertificateOnTheInternalCaIsRenewedAndQueued) {
    bind_profile(kHost, "builtin_ca");
    auto& sim = vesko(agent_, Answer::facts);
    // The simulator has to be answering before this call, because the sweep waits for the
    // pre-flight result before it creates a renewal.
    const auto s = sweep();
    EXPECT_EQ(s.dispatched, 1u);
    EXPECT_EQ(s.preflight_refused, 0u);

    const auto cmds = sim.wait_commands(2);
    // An ASSERT, since the lines below index cmds[1]. The order matters too: the issuing command
    // may only follow the pre-flight.
    ASSERT_EQ(verbs(cmds), (std::vector<std::string>{"renewal_preflight", "internal_ca"}));
    const auto& p = cmds[1]["payload"];
    EXPECT_EQ(p["domains"], nlohmann::json::array({kHost}));
    // The profile's key type.
    EXPECT_EQ(p["key_algo"], "ecdsa_p256");
    EXPECT_EQ(p["break_glass"], false);
    EXPECT_EQ(p["install_path"], "/etc/ssl/web");
    EXPECT_FALSE(p.contains("profile_id"));

    const auto id = scalar("SELECT id FROM renewals");
    // The command carries the id of the stored row, which ties the Vesko's work to this renewal.
    EXPECT_EQ(p["renewal_id"], id);
    EXPECT_EQ(scalar("SELECT status || ' ' || method || ' ' || initiated_by || ' ' ||"
                     " last_transition_source FROM renewals"),
              "queued builtin_ca lifecycle lifecycle");
    // A renewal created for a single endpoint is its own cohort, so both ids are equal.
    EXPECT_EQ(scalar("SELECT renewal_cohort_id::text FROM renewals"), id);
    EXPECT_EQ(scalar("SELECT certificate_id FROM renewals"), cert_);
    const auto meta = nlohmann::json::parse(scalar("SELECT metadata::text FROM renewals"));
    // The exact count makes the test fail when a metadata key is added or dropped. The dump then
    // shows which one.
    EXPECT_EQ(meta.size(), 14u) << meta.dump();
    EXPECT_EQ(meta["timing_source"], "parametric");
    // The built-in CA is not an ACME method, so there is no ARI poll to time the renewal by: the
    // timing falls back to "parametric" and ari_poll_status stays null.
    EXPECT_EQ(meta["parametric_fallback_reason"], "non_acme_method");
    EXPECT_TRUE(meta["ari_poll_status"].is_null());
    EXPECT_THAT(feed(), ::testing::IsSupersetOf(std::vector<std::string>{
                            "Renewal window open for `" + kHost + "` - creating builtin_ca renewal",
                            "Command `internal_ca` dispatched to Vesko for `" + kHost + "`"}));

    // The next sweep finds the renewal active and leaves the endpoint alone.
    EXPECT_EQ(sweep().dispatched, 0u);
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "1");
}

// A renewal row that cannot be dispatched (its profile became unreadable
// after the insert) is released in the same sweep, with an event, instead of
// holding the endpoint for days as a pending row.
TEST_F(Autopilot, AnUndispatchedRenewalIsReleasedInTheSameSweep) {
    bind_profile(kHost, "builtin_ca");
    vesko(agent_, Answer::facts);
    // The rename runs in the transaction that inserts the renewal, so profile reads before the
    // insert still work and reads after its commit fail on the missing key_type. An AFTER row
    // trigger's return value is ignored, hence RETURN NULL.
    exec(
        "CREATE FUNCTION break_profiles() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " ALTER TABLE renewal_profiles RENAME COLUMN key_type TO key_type_gone;"
        " RETURN NULL; END $$");
    exec(
        "CREATE TRIGGER break_profiles AFTER INSERT ON renewals"
        " FOR EACH ROW EXECUTE FUNCTION break_profiles()");
    const auto s = sweep();
    // The renewal counts as dispatched even though it ends as failed: here the counter follows the
    // created row, not a command that went out.
    EXPECT_EQ(s.dispatched, 1u);
    EXPECT_EQ(scalar("SELECT status FROM renewals"), "failed");
    EXPECT_THAT(scalar("SELECT error_message FROM renewals"),
                ::testing::StartsWith("renewal profile unreadable: "));
    EXPECT_THAT(feed(),
                ::testing::Contains(::testing::StartsWith("Renewal not dispatched for `" + kHost +
                                                          "`: renewal profile unreadable")));
    // The failure comes before the issuing command is stored, so nothing is left that a Vesko
    // could still pick up.
    EXPECT_EQ(scalar("SELECT count(*) FROM commands WHERE command = 'internal_ca'"), "0");
}

TEST_F(PublicAutopilot, WithoutProfileOrAcmeClientTheRefusalIsAlarmedOnce) {
    // Takes ACME_EMAIL out of the environment for this test. A value set on the machine would
    // otherwise configure an ACME client and change the lane.
    testsupport::ScopedEnv no_email("ACME_EMAIL", nullptr);
    vesko(agent_, Answer::facts);
    EXPECT_EQ(sweep().preflight_refused, 1u);
    // Capture starts after the first sweep, so the "already alarmed" line must come from the
    // second. Both sweeps count the refusal, but only the first one writes to the feed.
    testsupport::LogCapture logs;
    EXPECT_EQ(sweep().preflight_refused, 1u);
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr(
                    "autopilot renewal skipped - standing pre-flight refusal, already alarmed"));
    // Without an ACME client the lane is the built-in CA's, which does not
    // issue for a public name and still wants an ACME configuration.
    const auto messages = feed();
    // Two sweeps, one message: the standing refusal is not announced again.
    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    EXPECT_THAT(messages[0], ::testing::StartsWith("Autopilot renewal skipped for `" + kHost +
                                                   "` - 2 preparation issue(s): Ostrel CA declined "
                                                   "to issue for 'web.example.test'"));
    EXPECT_THAT(messages[0], ::testing::HasSubstr("ACME client not configured (no renewal profile "
                                                  "and no ACME_EMAIL)"));
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "0");
}

TEST_F(Autopilot, TheManualDnsLaneIsRefusedAndAudited) {
    bind_profile(kHost, "local_dns");
    EXPECT_EQ(sweep().preflight_refused, 1u);
    // The audit row names the endpoint with its port and carries the rule's code in brackets. The
    // actor is the lifecycle itself, as no operator asked for this renewal.
    EXPECT_EQ(scalar("SELECT actor || ' ' || detail FROM audit_log"
                     " WHERE event_type = 'command_refused'"),
              std::string("system:lifecycle renew ") + kHost +
                  ":443 refused: [autopilot_manual_lane] autopilot refused: the renewal profile "
                  "is DNS-01 (Manual TXT)");
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "0");
}

TEST_F(Autopilot, AnEndpointNoVeskoServesIsCountedOnce) {
    bind_profile(kHost, "builtin_ca");
    {
        // domain_agents_ is shared state under mu_. The inner block releases the lock before
        // sweep(), so that code taking mu_ during the sweep is not blocked by this thread.
        std::lock_guard lk(mu_);
        domain_agents_.clear();
    }
    testsupport::LogCapture logs;
    const auto s = sweep();
    EXPECT_EQ(s.skipped_no_agent_units, 1u);
    EXPECT_EQ(s.dispatched, 0u);
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("renewal skipped - no active vesko serves this endpoint"));
}

TEST_F(Autopilot, GuardsHoldBackAnEndpointWithARecentInstallOrAnUnresolvedFailure) {
    bind_profile(kHost, "builtin_ca");
    vesko(agent_, Answer::facts);
    RenewalSpec r;
    r.target_id = std::string("t-") + kHost;
    r.hostname = kHost;
    r.status = "closed";
    // Six days after an install the endpoint is still held back. The update below moves the
    // install to eight days ago, past the limit, so that only the failed attempt can block the
    // second sweep.
    r.installed_at =
        core::format_canonical(std::chrono::system_clock::now() - std::chrono::hours(24 * 6));
    const auto installed = add_renewal(r);
    EXPECT_EQ(sweep().dispatched, 0u);

    exec("UPDATE renewals SET installed_at = $2 WHERE id = $1::uuid", installed,
         core::format_canonical(std::chrono::system_clock::now() - std::chrono::hours(24 * 8)));
    // The scan is a month older than the failed attempt started below, so it says nothing about
    // the endpoint after that failure.
    add_scan(kHost, 443, std::nullopt, "2026-01-01T00:00:00+00:00", {}, "external", {},
             std::string("t-") + kHost);
    r.status = "failed";
    // The spec is reused for the failed row. Without the reset it would carry the six-day-old
    // install and trip the first guard again.
    r.installed_at.reset();
    r.started_at = "2026-02-01T00:00:00+00:00";
    const auto failed = add_renewal(r);
    EXPECT_EQ(sweep().dispatched, 0u);
    EXPECT_THAT(feed(),
                ::testing::Contains(std::string("Renewal blocked for `") + kHost +
                                    "` - previous attempt failed, awaiting operator retry"));

    // With the failure closed and the install eight days old no guard is left. The dispatch shows
    // that the earlier zeros came from the guards and not from a broken set-up.
    exec("UPDATE renewals SET status = 'closed' WHERE id = $1::uuid", failed);
    EXPECT_EQ(sweep().dispatched, 1u);
}

// The sweep reads the guards of many candidates at once; a renewal it
// creates for one of them must still hold back a later candidate whose
// certificate covers the same name.
TEST_F(Autopilot, ACandidateCoveringANameRenewedEarlierInTheSweepWaits) {
    const std::string other = "www.internal";
    bind_profile(kHost, "builtin_ca");
    bind_profile(other, "builtin_ca");
    // Served by another Vesko, so only the guard can hold it back.
    const auto second = add_live_agent("edge-2");
    add_serving(second, other);
    route_domain(other, second);
    exec(
        "UPDATE hostname_records SET fleet_state = 'fleet_autopilot', autopilot_enabled = 1"
        " WHERE hostname = $1",
        other);
    CertSpec c;
    c.subject = other;
    c.sans = "[\"" + other + "\",\"" + kHost + "\"]";
    c.serial = "0c0d";
    c.target_id = "t-" + other;
    // Expires before the endpoint's own, so it stays the anchor of its own name only.
    c.not_after =
        core::format_canonical(std::chrono::system_clock::now() + std::chrono::hours(24 * 15));
    add_cert(c);
    vesko(agent_, Answer::facts);
    vesko(second, Answer::facts);

    const auto s = sweep();
    // Both endpoints are units, yet one is dispatched and none refused, so the second was held
    // back by a guard and not by its pre-flight.
    EXPECT_EQ(s.units, 2u);
    EXPECT_EQ(s.dispatched, 1u);
    EXPECT_EQ(s.preflight_refused, 0u);
    EXPECT_EQ(scalar("SELECT string_agg(hostname, ',') FROM renewals"), kHost);
}

}  // namespace

namespace {

// An operator's Renew Now while the sweep waits for its pre-flight answer:
// the Vesko answers the sweep only once the Renew Now has dispatched.
TEST_F(Autopilot, ARenewNowDuringTheSweepsPreflightLeavesOneActiveRenewal) {
    bind_profile(kHost, "builtin_ca");
    testsupport::AgentSimulator* sim = nullptr;
    std::thread renew_now;
    // Tells the two pre-flights apart: the first to arrive is the sweep's and finds 0, the next is
    // the Renew Now's and finds 1.
    std::atomic<int> preflights{0};
    std::string renew_now_error;
    // The simulator gives no answers of its own here. The handler below decides when each
    // pre-flight is acknowledged.
    auto& v = vesko(agent_, Answer::silent);
    sim = &v;
    v.on_command([&](const nlohmann::json& cmd) -> std::optional<std::string> {
        if (cmd.value("command", "") != "renewal_preflight") return std::nullopt;
        const auto id = cmd["id"].get<std::string>();
        if (preflights++ > 0)
            return testsupport::AgentSimulator::ack(id, "completed", preflight_facts());
        // create_renewal sends a pre-flight that this same handler must answer, so running it
        // inline would block the handler on itself. The id is captured by value because the
        // handler has returned by the time the thread uses it.
        renew_now = std::thread([&, id] {
            try {
                services::renewal::RenewalRequest r;
                r.hostname = kHost;
                r.initiated_by = "api_manage";
                r.fleet_id = record_id(kHost);
                services::renewal::create_renewal(*state_, r);
            } catch (const std::exception& e) {
                // An exception leaving the thread function would end the process. The text is kept
                // and checked after the join.
                renew_now_error = e.what();
            }
            // Reached only when create_renewal has returned or thrown, so the sweep resumes with
            // the operator's renewal already in place.
            sim->publish("ack",
                         testsupport::AgentSimulator::ack(id, "completed", preflight_facts()));
        });
        return std::nullopt;
    });

    const auto s = sweep();
    // The join comes before renew_now_error is read, which makes that read free of a race.
    // joinable() is false if no pre-flight arrived.
    if (renew_now.joinable()) renew_now.join();
    EXPECT_EQ(renew_now_error, "");
    // The sweep's pre-flight succeeds, but the sweep must notice the renewal created meanwhile and
    // back off.
    EXPECT_EQ(s.dispatched, 0u);
    EXPECT_EQ(scalar("SELECT count(*) || ' ' || string_agg(initiated_by, ',') FROM renewals"
                     " WHERE status IN ('pending', 'queued')"),
              "1 api_manage");
    const auto cmds = v.wait_commands(3);
    EXPECT_EQ(verbs(cmds),
              (std::vector<std::string>{"renewal_preflight", "renewal_preflight", "internal_ca"}));
}

}  // namespace

namespace {

// On one profile the operator's Renew Now and the sweep send the same
// command: the profile's key type, the directory the Vesko reported.
TEST_F(Autopilot, RenewNowAndTheSweepSendOnePayloadForOneProfile) {
    bind_profile(kHost, "builtin_ca", "ecdsa_p256");
    auto& sim = vesko(agent_, Answer::facts);

    services::renewal::RenewalRequest r;
    r.hostname = kHost;
    r.initiated_by = "api_manage";
    r.fleet_id = record_id(kHost);
    services::renewal::create_renewal(*state_, r);
    // The manual renewal must be ended first, or the sweep would find it active and leave the
    // endpoint alone.
    exec("UPDATE renewals SET status = 'cancelled', completed_at = canonical_now()");
    EXPECT_EQ(sweep().dispatched, 1u);

    auto cmds = sim.wait_commands(4);
    ASSERT_EQ(verbs(cmds), (std::vector<std::string>{"renewal_preflight", "internal_ca",
                                                     "renewal_preflight", "internal_ca"}));
    auto manual = cmds[1]["payload"], autopilot = cmds[3]["payload"];
    EXPECT_EQ(manual["key_algo"], "ecdsa_p256");
    EXPECT_EQ(manual["install_path"], "/etc/ssl/web");
    // renewal_id differs for each renewal, and the sweep's payload has no profile_id. Everything
    // else has to be equal.
    for (auto* p : {&manual, &autopilot}) {
        p->erase("renewal_id");
        p->erase("profile_id");
    }
    EXPECT_EQ(manual, autopilot);
}

}  // namespace
