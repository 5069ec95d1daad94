// Housekeeping steps of the sweep: delivery modes from the assigned
// profiles, and commands that ran out before they were delivered or done.
#include <gmock/gmock.h>

#include "lifecycle/fixture.hpp"
#include "lifecycle/fleet_health.hpp"
#include "lifecycle/housekeeping.hpp"
#include "lifecycle/veskos.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace lifecycle_test {
namespace {

// Runs the sweep's upkeep steps against real rows: delivery modes, expired commands, alerts for
// silent agents, the staleness check and fleet health. The database tests seed rows through the
// fixture helpers, call a lifecycle function on state_, and read back columns, log text or
// activity messages. Several call it again to show that an alert or audit entry is not repeated
// while nothing changes. Row ages are counted back from the fixed kNow, while the staleness check
// also takes a start time on the steady clock. Two table tests need no database.
class Housekeeping : public StateTest {
  protected:
    std::vector<std::string> feed() {
        std::vector<std::string> out;
        for (const auto& row : exec("SELECT message FROM activity_events ORDER BY timestamp"))
            out.push_back(row[0].c_str());
        return out;
    }
};

TEST_F(Housekeeping, ServingsTakeTheirProfilesDeliveryModeOnce) {
    // Three servings on one agent differ in one respect each: the first is plain, the second gets
    // an unmanaged host, the third already has a mode of its own.
    const auto agent = add_agent("edge-1");
    const auto managed = add_serving("a.example.test", 443, agent);
    const auto unmanaged = add_serving("b.example.test", 443, agent);
    const auto chosen = add_serving("c.example.test", 443, agent);
    exec("UPDATE servings SET delivery_mode = 'vesko_local' WHERE id = $1", chosen);
    const auto profile = value(
        "INSERT INTO renewal_profiles (id, name, email, provider_id, staging, delivery_mode)"
        " VALUES (gen_random_uuid(), 'push', 'ops@example.test', 'letsencrypt', false,"
        " 'agentless_push') RETURNING id::text");
    // No WHERE clause: all three hosts get the profile, so the second and third are passed over
    // because of their own state and not for want of a profile.
    exec("UPDATE hostname_records SET renewal_policy_id = $1::uuid", profile);
    exec(
        "UPDATE hostname_records SET fleet_state = 'fleet_unmanaged' WHERE hostname = "
        "'b.example.test'");

    testsupport::LogCapture logs;
    lifecycle::converge_delivery_modes(state_);
    EXPECT_EQ(value("SELECT delivery_mode FROM servings WHERE id = $1", managed), "agentless_push");
    // Empty text means that no mode was written for the unmanaged host.
    EXPECT_EQ(value("SELECT delivery_mode FROM servings WHERE id = $1", unmanaged), "");
    EXPECT_EQ(value("SELECT delivery_mode FROM servings WHERE id = $1", chosen), "vesko_local");
    // The count covers servings that were changed, here one of the three.
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr(
                    "Delivery-mode sweep converged servings from assigned profiles count=1"));
}

TEST_F(Housekeeping, ExpiredCommandsAreEndedMarkedAndAlarmedOnce) {
    const auto agent = add_agent("edge-1");
    const auto serving = add_serving("w.example.test", 443, agent);
    const auto never = add_command(agent, "scan_target", R"({"hostname":"w.example.test"})");
    const auto delivered =
        add_command(agent, "acme_http01", R"({"domains":["w.example.test"]})", "delivered");
    // One hour before kNow. The alert expected below quotes this timestamp as the time of
    // delivery.
    exec("UPDATE commands SET delivered_at = '2026-05-31T23:00:00+00:00' WHERE id = $1::uuid",
         delivered);
    // The alert expected for this command names no host: its hostname is empty and the listed
    // domain is not used in its place. The acme_http01 command above has no hostname key at all
    // and is described by its domain.
    add_command(agent, "scan_now", R"({"hostname":"","domains":["w.example.test"]})");
    const auto later = add_command(agent, "scan_now");
    // The far expiry keeps this command pending. The other three keep the helper's default, which
    // the sweep is expected to find already past.
    exec("UPDATE commands SET expires_at = '2999-01-01T00:00:00+00:00' WHERE id = $1::uuid", later);
    // The mark holds the command's id after the prefix, so it names one particular command. Expiry
    // swaps "queued" for "expired" and keeps the id.
    exec("UPDATE servings SET last_command_status = 'scan_target_queued:' || $2 WHERE id = $1",
         serving, never);

    lifecycle::expire_stale_commands(state_);
    // Ordering by status makes the joined text independent of row order: three ended and one left
    // pending.
    EXPECT_EQ(value("SELECT string_agg(status, ',' ORDER BY status) FROM commands"),
              "expired,expired,expired,pending");
    EXPECT_EQ(value("SELECT last_command_status FROM servings WHERE id = $1", serving),
              "scan_target_expired:" + never);
    // Compared without order, so the test does not depend on which command is ended first or on
    // equal timestamps.
    EXPECT_THAT(
        feed(),
        ::testing::UnorderedElementsAre(
            "Command `scan_target` for `w.example.test` expired: it was never delivered - Vesko "
            "`edge-1` was offline past the delivery window, and it will not be retried "
            "automatically.",
            "Command `acme_http01` for `w.example.test` expired: it was delivered to Vesko "
            "`edge-1` at 2026-05-31T23:00:00+00:00 but never acknowledged as completed, and it "
            "will not be retried automatically.",
            "Command `scan_now` expired: it was never delivered - Vesko `edge-1` was offline past "
            "the delivery window, and it will not be retried automatically."));

    // Nothing more runs out: no second alert.
    lifecycle::expire_stale_commands(state_);
    EXPECT_EQ(feed().size(), 3u);
}

}  // namespace
}  // namespace lifecycle_test

namespace lifecycle_test {
namespace {

TEST(DarkAlertHours, ReadsAWholePositiveNumberElseTwo) {
    // A null pointer stands for an unset variable. Outer blanks and a leading plus are accepted,
    // so " 5 " gives 5 and "+7" gives 7. Zero, a negative number, a sign without digits and a
    // value of twenty nines, too large for 64 bits, all fall back to 2.
    const std::vector<std::pair<const char*, std::int64_t>> cases{
        {nullptr, 2}, {"", 2},   {"abc", 2},
        {"0", 2},     {"-3", 2}, {"+", 2},
        {" 5 ", 5},   {"+7", 7}, {"99999999999999999999", 2}};
    for (const auto& [raw, hours] : cases) {
        testsupport::ScopedEnv env("KORVANE_VESKO_DARK_ALERT_HOURS", raw);
        // A null pointer must not be streamed as text, so the unset case is printed as a word.
        EXPECT_EQ(lifecycle::vesko_dark_alert_hours(), hours) << (raw ? raw : "(unset)");
    }
}

TEST_F(StateTest, ASilentVeskoIsAlarmedOncePerSilence) {
    const auto agent = add_agent("edge-3");
    // Last seen three hours before kNow, which is older than the two-hour cut-off below.
    exec("UPDATE agents SET last_seen = $2 WHERE id = $1::uuid", agent, ago(std::chrono::hours(3)));
    const auto cutoff = ago(std::chrono::hours(2));
    EXPECT_EQ(lifecycle::sweep_vesko_dark_alerts(state_, cutoff), 1u);
    // The row has not changed, but the first call marked the agent as alerted, so the second
    // raises nothing.
    EXPECT_EQ(lifecycle::sweep_vesko_dark_alerts(state_, cutoff), 0u);
    EXPECT_EQ(value("SELECT string_agg(message, '|') FROM activity_events"),
              "Vesko `edge-3` has gone dark - no report recently. Commands sent to it are not "
              "delivered.");
    // It reports (at the cut-off exactly: not dark), then falls silent again.
    exec("UPDATE agents SET last_seen = $2 WHERE id = $1::uuid", agent, cutoff);
    EXPECT_EQ(lifecycle::sweep_vesko_dark_alerts(state_, cutoff), 0u);
    // The report has cleared dark_alerted_at, which is what allows a new alert for the next
    // silence.
    EXPECT_EQ(value("SELECT count(*) FROM agents WHERE dark_alerted_at IS NULL"), "1");
    // The agent's last report stays two hours old while the cut-off moves to one hour ago, so the
    // same row now counts as dark.
    EXPECT_EQ(lifecycle::sweep_vesko_dark_alerts(state_, ago(std::chrono::hours(1))), 1u);
    // A suspended Vesko is never alerted.
    const auto off = add_agent("edge-4", "suspended");
    // Thirty hours of silence is far past the cut-off, so the status alone explains the zero. The
    // first agent sits exactly at the cut-off and adds nothing.
    exec("UPDATE agents SET last_seen = $2 WHERE id = $1::uuid", off, ago(std::chrono::hours(30)));
    EXPECT_EQ(lifecycle::sweep_vesko_dark_alerts(state_, cutoff), 0u);
}

TEST_F(StateTest, StaleVeskosWaitOutTheStartUpGrace) {
    const auto agent = add_agent("edge-5");
    exec("UPDATE agents SET last_seen = $2 WHERE id = $1::uuid", agent,
         ago(std::chrono::hours(48)));
    // The limit is 24 hours. The agent is 48 hours silent in both runs below, and the start times
    // 23 and 25 hours back fall on either side of the limit, so the start time decides the result.
    state_.agent_staleness_hours = 24;
    testsupport::LogCapture logs;
    lifecycle::run_staleness_check(state_,
                                   std::chrono::steady_clock::now() - std::chrono::hours(23));
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("Staleness check skipped - within startup grace period"));
    EXPECT_EQ(value("SELECT status FROM agents WHERE id = $1::uuid", agent), "active");
    // Past the grace: listed, and a failed disable is logged, the Vesko kept.
    lifecycle::run_staleness_check(state_,
                                   std::chrono::steady_clock::now() - std::chrono::hours(25));
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("Auto-disabling stale agent"));
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("Failed to disable stale agent"));
    // Unset: nothing at all.
    state_.agent_staleness_hours.reset();
    // A second capture is needed because the first already holds staleness messages from the runs
    // above. A start 99 hours back rules out the grace period as the reason for the silence.
    testsupport::LogCapture quiet;
    lifecycle::run_staleness_check(state_,
                                   std::chrono::steady_clock::now() - std::chrono::hours(99));
    EXPECT_EQ(quiet.text().find("Staleness"), std::string::npos);
}

}  // namespace
}  // namespace lifecycle_test

namespace lifecycle_test {
namespace {

TEST(FleetHealth, DerivesTheVeskoHealthOfAServing) {
    const auto cut = *core::parse_rfc3339("2026-06-01T00:00:00+00:00");
    using O = std::optional<std::string>;
    // An empty status stands for a serving without an agent. want_seen is the last-seen text
    // expected back, unparsed and unchanged, even where it is not a time.
    struct Case {
        O status, seen;
        bool cutoff;
        std::string want;
        O want_seen;
    };
    // Without a status the result is "no_vesko" and the last-seen text is dropped; "suspended"
    // gives "failed" whatever the time. For an active agent the time matters only with a cut-off:
    // missing is stale, unreadable is failed, one second before is stale. 02:00 at +02:00 is
    // midnight UTC, exactly the cut-off, and so healthy.
    const std::vector<Case> cases{
        {{}, O("2026-01-01T00:00:00+00:00"), true, "no_vesko", {}},
        {O("suspended"), {}, false, "failed", {}},
        {O("suspended"), O("x"), false, "failed", O("x")},
        {O("active"), {}, true, "stale", {}},
        {O("active"), {}, false, "healthy", {}},
        {O("active"), O("not a time"), false, "healthy", O("not a time")},
        {O("active"), O("not a time"), true, "failed", O("not a time")},
        {O("active"), O("2026-05-31T23:59:59+00:00"), true, "stale",
         O("2026-05-31T23:59:59+00:00")},
        {O("active"), O("2026-06-01T02:00:00+02:00"), true, "healthy",
         O("2026-06-01T02:00:00+02:00")},
    };
    for (const auto& c : cases) {
        auto [status, seen] = lifecycle::derive_agent_health(
            c.status, c.seen, c.cutoff ? std::optional<core::TimePoint>(cut) : std::nullopt);
        EXPECT_EQ(status, c.want) << c.status.value_or("-") << " " << c.seen.value_or("-");
        EXPECT_EQ(seen, c.want_seen);
    }
}

TEST_F(StateTest, ASuspendedVeskoDegradesItsHostOnceAndRecoveryIsAudited) {
    const auto agent = add_agent("edge-2");
    const auto serving = add_serving("w.example.test", 443, agent);
    // The host starts on autopilot so that there is a state to fall from and to return to. One
    // host exists, so the queries on hostname_records need no WHERE clause.
    exec("UPDATE hostname_records SET autopilot_enabled = 1, fleet_state = 'fleet_autopilot'");
    exec("UPDATE agents SET status = 'suspended' WHERE id = $1::uuid", agent);
    lifecycle::derive_and_apply_fleet_health(state_);
    EXPECT_EQ(value("SELECT agent_status FROM servings WHERE id = $1", serving), "failed");
    EXPECT_EQ(value("SELECT fleet_state FROM hostname_records"), "fleet_degraded");
    // The detail is compared as exact text, so its keys must come in alphabetical order without
    // spaces. The entry's target is the serving, although the fleet state is kept on the hostname
    // record.
    EXPECT_EQ(
        value("SELECT actor || ' ' || target_id || ' ' || detail FROM audit_log"
              " WHERE event_type = 'fleet_degraded'"),
        "system:lifecycle " + serving +
            R"( {"agent_status":"failed","from_state":"fleet_autopilot","hostname":"w.example.test","port":443,"to_state":"fleet_degraded"})");
    // The host is already degraded, so this pass changes no state and the audit log stays at one
    // entry.
    lifecycle::derive_and_apply_fleet_health(state_);
    EXPECT_EQ(value("SELECT count(*) FROM audit_log"), "1");

    exec("UPDATE agents SET status = 'active' WHERE id = $1::uuid", agent);
    lifecycle::derive_and_apply_fleet_health(state_);
    EXPECT_EQ(value("SELECT agent_status FROM servings WHERE id = $1", serving), "healthy");
    // Recovery puts back the autopilot state the host had before, not some neutral one.
    EXPECT_EQ(value("SELECT fleet_state FROM hostname_records"), "fleet_autopilot");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'fleet_recovered'"), "1");
}

}  // namespace
}  // namespace lifecycle_test
