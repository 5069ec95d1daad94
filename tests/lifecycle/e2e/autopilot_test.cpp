// Autopilot renewals by the real binary's first sweep: the command a
// Vesko receives on each lane, and the refusals it alarms, audits and counts.
#include <gmock/gmock.h>

#include <map>

#include "db/certificates/acme_ari.hpp"
#include "lifecycle/e2e/fixture.hpp"
#include "support/fake_acme.hpp"
#include "support/pebble.hpp"

namespace lifecycle_e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// With ACME_EMAIL set and no profile, a public name is renewed over HTTP-01
// on the default account, registered at pebble at start-up.
TEST_F(FirstSweep, ADueCertificateWithoutProfileIsRenewedOverHttp01) {
    KORVANE_REQUIRE_PEBBLE();
    testsupport::Pebble pebble;
    default_account_at(pebble.directory_url(), pebble.ca_file());
    const std::string w = "web.example.test";
    const auto agent = add_agent("edge-1");
    armed(w, agent);
    auto& sim = vesko(agent);

    const auto summary = first_sweep();
    EXPECT_THAT(summary, HasSubstr("dispatched=1 ")) << ostrel_->output();
    EXPECT_THAT(ostrel_->output(), HasSubstr("Persisted new ACME account credentials"));

    const auto cmds = sim.wait_commands(2);
    ASSERT_EQ(verbs(cmds), (std::vector<std::string>{"renewal_preflight", "acme_http01"}))
        << ostrel_->output();
    const auto id = value("SELECT id::text FROM renewals");
    const auto& p = cmds[1]["payload"];
    EXPECT_EQ(p["domains"], nlohmann::json::array({w}));
    EXPECT_EQ(p["email"], "ops@example.test");
    EXPECT_EQ(p["install_path"], "/etc/ssl/web");
    EXPECT_EQ(p["staging"], false);
    EXPECT_EQ(p["renewal_id"], id);

    EXPECT_EQ(value("SELECT count(*) FROM renewals"), "1");
    EXPECT_EQ(value("SELECT method || ' ' || status || ' ' || initiated_by FROM renewals"),
              "http01 queued lifecycle");
    EXPECT_EQ(value("SELECT metadata->>'parametric_fallback_reason' FROM renewals"),
              "missing_ari_cert_id");
    EXPECT_THAT(feed_about(w), ::testing::IsSupersetOf(std::vector<std::string>{
                                   "Renewal window open for `" + w + "` - creating http01 renewal",
                                   "Command `acme_http01` dispatched to Vesko for `" + w + "`"}));
}

// The renewal information of a certificate with an ARI id is asked of the
// default account's CA (a fake one: pebble has no renewal information) and
// its answer kept until the Retry-After.
TEST_F(FirstSweep, TheRenewalInformationAnswerIsKeptUntilItsRetryAfter) {
    testsupport::FakeAcme ca(testsupport::FakeAcme::Options{});
    ca.script(testsupport::AcmeEndpoint::RenewalInfoGet,
              testsupport::AcmeAnswer::json(
                  200, {{"suggestedWindow",
                         {{"start", "2020-01-10T00:00:00Z"}, {"end", "2020-01-12T00:00:00Z"}}}})
                  .header("Retry-After", "3600"));
    default_account_at(ca.directory_url(), ca.ca_file());
    const std::string w = "web.example.test";
    const auto agent = add_agent("edge-1");
    const auto cert = armed(w, agent);
    exec("UPDATE certificate_observations SET ari_cert_id = 'YWJj.ZGVm' WHERE id = $1", cert);
    vesko(agent);

    EXPECT_THAT(first_sweep(), HasSubstr("dispatched=1 ")) << ostrel_->output();
    const auto state = db::acme_ari::get_state(pool(), cert);
    ASSERT_TRUE(state) << ostrel_->output();
    EXPECT_EQ(state->status, "supported");
    EXPECT_EQ(state->retry_after_secs, 3600);
    EXPECT_EQ(ca.calls(testsupport::AcmeEndpoint::RenewalInfoGet).size(), 1u);
    EXPECT_EQ(value("SELECT metadata->>'timing_source' || ' ' || (metadata->>'ari_poll_status')"
                    " FROM renewals"),
              "ari supported");
}

// An internal name renews on the built-in CA with a "builtin_ca" profile;
// with neither profile nor ACME_EMAIL it is refused, once, with one issue.
TEST_F(FirstSweep, InternalNamesRenewOnTheBuiltInCaWithAProfile) {
    const std::string w = "web.internal", bare = "bare.internal";
    const auto agent = add_agent("edge-1"), other = add_agent("edge-2");
    armed(w, agent);
    bind_profile(w, "builtin_ca");
    armed(bare, other);
    auto& sim = vesko(agent);
    vesko(other);

    EXPECT_THAT(first_sweep(), HasSubstr("dispatched=1 ")) << ostrel_->output();
    const auto cmds = sim.wait_commands(2);
    ASSERT_EQ(verbs(cmds), (std::vector<std::string>{"renewal_preflight", "internal_ca"}))
        << ostrel_->output();
    const auto& p = cmds[1]["payload"];
    EXPECT_EQ(p["domains"], nlohmann::json::array({w}));
    EXPECT_EQ(p["key_algo"], "ecdsa_p384");
    EXPECT_EQ(p["break_glass"], false);
    EXPECT_EQ(p["install_path"], "/etc/ssl/web");
    EXPECT_EQ(p["renewal_id"], value("SELECT id::text FROM renewals WHERE hostname = $1", w));
    EXPECT_EQ(value("SELECT method || ' ' || status || ' ' || initiated_by FROM renewals"
                    " WHERE hostname = $1",
                    w),
              "builtin_ca queued lifecycle");
    EXPECT_THAT(feed_about(w),
                Contains("Command `internal_ca` dispatched to Vesko for `" + w + "`"));

    EXPECT_EQ(value("SELECT count(*) FROM renewals WHERE hostname = $1", bare), "0");
    EXPECT_EQ(feed_about(bare),
              std::vector<std::string>{"Autopilot renewal skipped for `" + bare +
                                       "` - 1 preparation issue(s): ACME client not configured "
                                       "(no renewal profile and no ACME_EMAIL)"})
        << ::testing::PrintToString(feed());
}

// One sweep over endpoints that each stop at a different refusal; none of
// them gets a renewal.
TEST_F(FirstSweep, RefusedEndpointsAreAlarmedAuditedAndCounted) {
    const auto agent = add_agent("edge-1");
    const std::string wild = "app.internal", manual = "manual.internal", orphan = "orphan.internal";
    armed(wild, agent, std::string(R"(["app.internal","*.app.internal"])"));
    bind_profile(wild, "builtin_ca");
    armed(manual, agent);
    bind_profile(manual, "local_dns");
    armed(orphan, add_agent("edge-9", "suspended"));
    bind_profile(orphan, "builtin_ca");
    vesko(agent);
    env_["KORVANE_TEST_SWEEP_PERIOD_SECS"] = "1";

    const auto summary = first_sweep();
    EXPECT_THAT(summary, HasSubstr("endpoints_considered=3 "));
    EXPECT_THAT(summary, HasSubstr("dispatched=0 skipped_no_agent_units=1 "));
    EXPECT_THAT(summary, HasSubstr("preflight_refused=2 "));
    EXPECT_EQ(value("SELECT count(*) FROM renewals"), "0");

    const auto wild_alerts = feed_about(wild);
    ASSERT_EQ(wild_alerts.size(), 1u) << ::testing::PrintToString(feed());
    EXPECT_THAT(wild_alerts[0], StartsWith("Autopilot renewal skipped for `app.internal` - "));
    EXPECT_THAT(wild_alerts[0], HasSubstr("a wildcard can only be validated via DNS-01"));

    EXPECT_EQ(value("SELECT actor || ' ' || detail FROM audit_log"
                    " WHERE event_type = 'command_refused'"),
              "system:lifecycle renew manual.internal:443 refused: [autopilot_manual_lane] "
              "autopilot refused: the renewal profile is DNS-01 (Manual TXT)");

    const auto out = ostrel_->output();
    const auto warn = out.find("renewal skipped - no active vesko serves this endpoint");
    ASSERT_NE(warn, std::string::npos) << out;
    EXPECT_THAT(out.substr(warn, out.find('\n', warn) - warn), HasSubstr(orphan));

    // The next sweep finds the same refusals standing: logged, not alarmed again.
    EXPECT_TRUE(
        wait_output("autopilot renewal skipped - standing pre-flight refusal, already alarmed"))
        << ostrel_->output();
    EXPECT_EQ(feed_about(wild).size(), 1u) << ::testing::PrintToString(feed());
}

// An agent that reports serving a name the Ostrel never granted it is no
// holder: the sweep renews nothing there, and warns once while it stays so.
TEST_F(FirstSweep, ANameNoVeskoHoldsIsSkippedWithOneWarningAnEpisode) {
    const std::string host = "claimed.internal";
    const auto agent = add_agent("edge-1");
    armed(host, agent);
    bind_profile(host, "builtin_ca");
    exec("DELETE FROM name_grants WHERE hostname = $1", host);
    auto& sim = vesko(agent);
    env_["KORVANE_TEST_SWEEP_PERIOD_SECS"] = "1";

    const auto summary = first_sweep();
    EXPECT_THAT(summary, HasSubstr("dispatched=0 skipped_no_agent_units=1 "));
    const auto count = [&](const std::string& what) {
        const auto out = ostrel_->output();
        std::size_t n = 0;
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 600 && count("lifecycle sweep complete") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(count("lifecycle sweep complete"), 3u) << ostrel_->output();
    EXPECT_EQ(count("autopilot renewal skipped - no Vesko holds this name"), 1u)
        << ostrel_->output();
    const auto alerts = feed_about(host);
    ASSERT_EQ(alerts.size(), 1u) << ::testing::PrintToString(feed());
    EXPECT_THAT(alerts[0],
                StartsWith("Autopilot renewal skipped for `claimed.internal` - no Vesko holds "
                           "this name (claimed by edge-1)"));
    EXPECT_EQ(value("SELECT count(*) FROM renewals"), "0");
    EXPECT_TRUE(sim.commands_raw().empty());
}

}  // namespace
}  // namespace lifecycle_e2e
