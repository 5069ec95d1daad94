// Creating renewals end to end: real PostgreSQL, a nats-server of the test
// and simulated Veskos answering the pre-flight.
#include <future>

#include <gmock/gmock.h>

#include "acme/registry.hpp"
#include "db/inventory/scans.hpp"
#include "db/inventory/servings.hpp"
#include "db/renewals/renewals.hpp"
#include "services/delivery.hpp"
#include "services/long_ops.hpp"
#include "services/renewal.hpp"
#include "services/renewal_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/typed_ids.hpp"

using namespace renewaltest;
using services::renewal::RenewalRequest;
using ::testing::HasSubstr;

namespace {

// Runs renewal requests against the database and simulated Veskos, then checks what each one
// leaves behind: the commands a Vesko received, the rows in renewals and commands, and the
// returned outcome or refusal text. A typical test binds a profile, registers a simulated Vesko
// with a chosen way of answering, sends a request built here and reads the results back. `Create`
// gives its tests one live agent that already serves svc.internal and is routed to it, while
// `FanOut` starts without agents because its tests need several servings of one name. Expected
// errors go through `refusal_of`, which turns them into text that can be compared.
RenewalRequest renew(const std::string& host, int port = 443,
                     std::optional<std::string> fleet_id = std::nullopt) {
    RenewalRequest r;
    r.hostname = host;
    r.fleet_id = std::move(fleet_id);
    r.port = port;
    r.initiated_by = "api_manage";
    return r;
}

// Runs `f` and returns the message of the error it threw. The handler for `E` comes first, so the
// expected type gives the bare message. Another standard exception gets a prefix, so a full-text
// comparison checks the type as well as the wording.
template <class E>
std::string refusal_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong error type: ") + e.what();
    }
    // Reached when `f` returns normally. The text matches none of the expected refusals, so a
    // request that was wrongly accepted fails the comparison and shows why.
    return "(no error)";
}

class Create : public RenewalTest {
  protected:
    void SetUp() override {
        RenewalTest::SetUp();
        // A skip raised in the base SetUp only leaves that function. Without this check the lines
        // below would go on to use a fixture that was not set up.
        if (IsSkipped()) return;
        start_nats_and_intake();
        // The agent must exist first, because the serving and the route below are both tied to its
        // id.
        agent_ = add_live_agent("vesko-svc");
        add_serving(agent_, "svc.internal");
        // The route is separate from the serving row: `NoVeskoAndDarkVesko` clears only the
        // routes, and the name is then reported as having no active Vesko.
        route_domain("svc.internal", agent_);
    }
    // Id of the live agent behind svc.internal. It is written by `SetUp`, and googletest builds a
    // new fixture object for each test, so no id carries over.
    std::string agent_;
};

TEST_F(Create, PlainRenewOnTheBuiltinLane) {
    bind_profile("svc.internal", "builtin_ca", "ecdsa_p256");
    // Registered before the request is made, because `create_renewal` sends the pre-flight during
    // the call and needs someone there to answer it.
    auto& sim = vesko(agent_, Answer::facts);
    auto out = services::renewal::create_renewal(
        state(), renew("svc.internal", 443, record_id("svc.internal")));

    auto cmds = sim.wait_commands(2);
    // An ASSERT, because the lines below index both commands. The order matters too: the
    // pre-flight is asked before the command that does the renewal.
    ASSERT_EQ(verbs(cmds), (std::vector<std::string>{"renewal_preflight", "internal_ca"}));
    // The whole payload is compared, so an added or missing field in the pre-flight question fails
    // the test as well as a wrong value.
    EXPECT_EQ(cmds[0]["payload"],
              nlohmann::json::parse(R"({"primary_domain":"svc.internal","port":443})"));
    const auto& p = cmds[1]["payload"];
    EXPECT_EQ(p["domains"], nlohmann::json::parse(R"(["svc.internal"])"));
    EXPECT_EQ(p["key_algo"], "ecdsa_p256");
    EXPECT_EQ(p["break_glass"], false);
    EXPECT_EQ(p["renewal_id"], out.renewal_id);

    auto row = db::renewals::get_renewal(pool(), out.renewal_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "queued");
    EXPECT_EQ(row->method, "builtin_ca");
    // A renewal with a single serving forms a cohort of one, and its cohort id is its own id.
    EXPECT_EQ(row->renewal_cohort_id, out.renewal_id);
    EXPECT_EQ(row->command_id, out.command_id);
    EXPECT_EQ(out.method, "builtin_ca");
    EXPECT_TRUE(out.findings.empty());
}

TEST_F(Create, DuplicatesAreRefusedAndRacesLeaveOneRow) {
    bind_profile("svc.internal", "builtin_ca");
    vesko(agent_, Answer::facts);
    // Each future holds either the outcome or the exception of one run, so a refusal raised on a
    // worker is only seen when `get()` is called below.
    std::vector<std::future<services::renewal::RenewalOutcome>> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(services::long_ops::submit([this] {
            return services::renewal::create_renewal(
                state(), renew("svc.internal", 443, record_id("svc.internal")));
        }));
    int ok = 0;
    for (auto& r : runs) {
        try {
            // Rethrows what the run threw. The counter is raised only after it returns, so refused
            // runs are not counted.
            r.get();
            ++ok;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "An active renewal already exists for svc.internal:443");
        }
    }
    // Three identical requests compete for one endpoint: one wins and the other two must end in
    // the refusal checked above.
    EXPECT_EQ(ok, 1);
    // Pending rows are counted along with queued ones, so a row left behind by a losing run would
    // make this 2 or 3.
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals WHERE status IN ('pending','queued')"), "1");
    // With the race over, a fourth request meets the winner's queued renewal and gets the same
    // text as the losers of the race.
    EXPECT_EQ(refusal_of<core::Error>([&] {
                  services::renewal::create_renewal(
                      state(), renew("svc.internal", 443, record_id("svc.internal")));
              }),
              "An active renewal already exists for svc.internal:443");
}

TEST_F(Create, NoVeskoAndDarkVesko) {
    bind_profile("svc.internal", "builtin_ca");
    {
        // The inner scope ends the lock before `create_renewal` runs, so `mu_` is not held across
        // the call.
        std::lock_guard lk(mu_);
        domain_agents_.clear();
    }
    // With no route left, the error has its own type, `NoActiveVesko`, and is not a pre-flight
    // refusal.
    EXPECT_EQ(refusal_of<services::renewal::NoActiveVesko>([&] {
                  services::renewal::create_renewal(
                      state(), renew("svc.internal", 443, record_id("svc.internal")));
              }),
              "No active Vesko agent found for svc.internal");

    // The second argument makes this agent count as dark, whereas agents added without it count as
    // live. Routing the name to it gives the request a Vesko to grade, unlike the case above.
    auto dark = add_live_agent("vesko-dark", 601);
    route_domain("svc.internal", dark);
    auto& sim = vesko(dark, Answer::facts);
    // Read from the store because the refusal quotes the time word for word, once in the finding
    // and once in the advice.
    const auto t = last_seen(dark);
    EXPECT_EQ(refusal_of<services::renewal_preflight::PreflightRefusal>([&] {
                  services::renewal::create_renewal(
                      state(), renew("svc.internal", 443, record_id("svc.internal")));
              }),
              "renewal pre-flight refused: [vesko_dark] No live vesko is bound to svc.internal "
              "(last seen " +
                  t + ") - Re-enroll or restart the vesko (last seen " + t + ")");
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "0");
    // The flush comes before the check for emptiness, since a command still on its way could
    // otherwise be missed.
    sim.flush();
    EXPECT_TRUE(sim.commands_raw().empty());
    // Nothing may be stored either: a refused renewal leaves no command that could be sent once
    // the Vesko is back.
    EXPECT_EQ(scalar("SELECT count(*) FROM commands"), "0");
}

// The named Vesko runs the command, so it is the one graded, even when
// another Vesko serves the name.
TEST_F(Create, NamedDarkVeskoIsRefused) {
    bind_profile("svc.internal", "builtin_ca");
    vesko(agent_, Answer::facts);
    auto dark = add_live_agent("vesko-dark", 601);
    auto& sim = vesko(dark, Answer::facts);
    auto r = renew("svc.internal", 443, record_id("svc.internal"));
    // svc.internal stays routed to `agent_`, which is live and would answer. The refusal can
    // therefore only come from grading the Vesko named here.
    r.agent_id = testsupport::typed_agent(dark);
    const auto t = last_seen(dark);
    EXPECT_EQ(refusal_of<services::renewal_preflight::PreflightRefusal>(
                  [&] { services::renewal::create_renewal(state(), r); }),
              "renewal pre-flight refused: [vesko_dark] No live vesko is bound to svc.internal "
              "(last seen " +
                  t + ") - Re-enroll or restart the vesko (last seen " + t + ")");
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "0");
    sim.flush();
    EXPECT_TRUE(sim.commands_raw().empty());

    // A live named Vesko gets the pre-flight round trip and the command.
    auto other = add_live_agent("vesko-other");
    auto& live = vesko(other, Answer::facts);
    // Only the agent changes in the request. The refused attempt left no renewal row, so nothing
    // active stands in the way of this second try.
    r.agent_id = testsupport::typed_agent(other);
    auto out = services::renewal::create_renewal(state(), r);
    // This agent was given neither a serving nor a route for svc.internal, so being named in the
    // request is what selects it.
    EXPECT_EQ(out.agent_id, other);
    EXPECT_EQ(verbs(live.wait_commands(2)),
              (std::vector<std::string>{"renewal_preflight", "internal_ca"}));
}

// A built-in CA renewal without any profile still asks for an ACME
// configuration: refused without a default account, accepted with one.
TEST_F(Create, ProfileLessBuiltinRenewalAsksForAnAcmeConfiguration) {
    // Removes the default ACME account, so that the first request has no configuration to fall
    // back on.
    state().acme_default.reset();
    auto& sim = vesko(agent_, Answer::facts);
    auto r = renew("svc.internal");
    // No profile is bound in this test, so the request itself has to say which path to use.
    r.issuance_path = "builtin_ca";
    EXPECT_THAT(refusal_of<services::renewal_preflight::PreflightRefusal>(
                    [&] { services::renewal::create_renewal(state(), r); }),
                HasSubstr("[acme_unresolvable]"));
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "0");
    // A default-constructed client is enough here: the same request is now accepted, and the work
    // still goes out as an internal_ca command.
    state().acme_default = std::make_shared<acme::SharedAcmeClient>(acme::AcmeClient{});
    auto out = services::renewal::create_renewal(state(), r);
    EXPECT_EQ(out.method, "builtin_ca");
    EXPECT_TRUE(out.findings.empty());
    // the refusal was fatal before any round trip: only the second asked the Vesko
    EXPECT_EQ(verbs(sim.wait_commands(2)),
              (std::vector<std::string>{"renewal_preflight", "internal_ca"}));
}

// One serving, no pinning: the renewal still orders from the provider, so
// its gates apply.
TEST_F(Create, ProviderGatesRunOnTheSingleServingRoad) {
    bind_profile("svc.internal", "http01");
    auto& sim = vesko(agent_, Answer::facts);
    // Puts the provider in the state the gate looks for: it demands external account binding while
    // no key id is stored.
    exec("UPDATE acme_providers SET requires_eab = true, eab_kid = NULL WHERE id = 'letsencrypt'");
    EXPECT_THAT(refusal_of<services::renewal_preflight::PreflightRefusal>([&] {
                    services::renewal::create_renewal(
                        state(), renew("svc.internal", 443, record_id("svc.internal")));
                }),
                HasSubstr("[provider_eab_missing]"));
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "0");
    sim.flush();
    EXPECT_TRUE(sim.commands_raw().empty());
}

TEST_F(Create, WildcardOnHttp01IsRefusedBeforeTheVeskoIsAsked) {
    // `SetUp` covers only svc.internal, so the wildcard needs a serving, a route and a profile of
    // its own before the request can get as far as the wildcard check.
    add_serving(agent_, "*.example.test");
    route_domain("*.example.test", agent_);
    bind_profile("*.example.test", "http01");
    auto& sim = vesko(agent_, Answer::facts);
    EXPECT_EQ(refusal_of<services::renewal_preflight::PreflightRefusal>([&] {
                  services::renewal::create_renewal(
                      state(), renew("*.example.test", 443, record_id("*.example.test")));
              }),
              "renewal pre-flight refused: [wildcard_requires_dns01] This renewal includes the "
              "wildcard name *.example.test and the profile's issuance path is 'http01' - a "
              "wildcard can only be validated via DNS-01 - Assign a DNS-01 renewal profile "
              "(automatic provider or manual TXT) to this certificate before renewing");
    sim.flush();
    // The Vesko is live and set to answer, so an empty list shows that the refusal was reached
    // from the name and the profile without asking it.
    EXPECT_TRUE(sim.commands_raw().empty());
}

TEST_F(Create, SiblingRenewalRefusesUnlessOverridden) {
    bind_profile("svc.internal", "builtin_ca");
    vesko(agent_, Answer::facts);
    add_serving(agent_, "other.internal");
    // The row is written directly and names no agent. Its only tie to `agent_` is the serving of
    // other.internal added above.
    exec(
        "INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port) VALUES "
        "(gen_random_uuid(), 't', 'builtin_ca', 'queued', '2026-12-19T00:00:00+00:00', "
        "'other.internal', 443)");
    auto text = refusal_of<services::renewal_preflight::PreflightRefusal>([&] {
        services::renewal::create_renewal(state(),
                                          renew("svc.internal", 443, record_id("svc.internal")));
    });
    EXPECT_THAT(text, HasSubstr("[sibling_renewal_active] A renewal for other.internal is queued"));
    auto r = renew("svc.internal", 443, record_id("svc.internal"));
    // The override does not hide the problem. The renewal is created, and the same code that
    // refused it comes back as a finding in the outcome.
    r.override_preflight = true;
    auto out = services::renewal::create_renewal(state(), r);
    ASSERT_EQ(out.findings.size(), 1u);
    EXPECT_EQ(out.findings[0].code, "sibling_renewal_active");
}

TEST_F(Create, SilentVeskoWithAndWithoutKeyReuse) {
    auto profile = bind_profile("svc.internal", "builtin_ca");
    vesko(agent_, Answer::silent);
    auto out = services::renewal::create_renewal(
        state(), renew("svc.internal", 443, record_id("svc.internal")));
    ASSERT_EQ(out.findings.size(), 1u);
    EXPECT_EQ(out.findings[0].code, "preflight_no_ack");
    // A missing answer only informs here because the profile does not keep its private key. The
    // second half of the test turns that setting on and the same code becomes a refusal.
    EXPECT_EQ(out.findings[0].grade, services::renewal_preflight::PreflightGrade::Informational);
    EXPECT_EQ(scalar("SELECT status FROM renewals WHERE id = '" + out.renewal_id.str() + "'"),
              "queued");
    // The renewal went on without the answer: the pre-flight is never sent
    // again when the Vesko is next heard from.
    EXPECT_EQ(scalar("SELECT status || ': ' || result FROM commands WHERE command = "
                     "'renewal_preflight'"),
              "expired: the renewal stopped waiting for this pre-flight");

    // Ends the first renewal. Left queued, it would make the next request fail as a duplicate of
    // an active renewal and the pre-flight result would not be seen.
    exec("UPDATE renewals SET status = 'cancelled'");
    // Changes the bound profile in place through the id from `bind_profile`, so the record keeps
    // its binding and only the key setting differs between the two requests.
    exec("UPDATE renewal_profiles SET keep_private_key = true WHERE id = $1::uuid", profile);
    EXPECT_EQ(refusal_of<services::renewal_preflight::PreflightRefusal>([&] {
                  services::renewal::create_renewal(
                      state(), renew("svc.internal", 443, record_id("svc.internal")));
              }),
              "renewal pre-flight refused: [preflight_no_ack] The vesko did not answer the "
              "pre-flight check in time, so its held-key facts are unknown - Check the vesko is "
              "connected and processing commands, then retry. If the renewal must proceed "
              "without this check, set the profile to generate_new");
}

TEST_F(Create, FailedPreflightCommandOnlyInforms) {
    bind_profile("svc.internal", "builtin_ca");
    vesko(agent_, Answer::failed);
    auto out = services::renewal::create_renewal(
        state(), renew("svc.internal", 443, record_id("svc.internal")));
    // A command that comes back as failed gets a different code from one that is never answered:
    // preflight_unsupported here, preflight_no_ack for the silent Vesko. The renewal goes ahead in
    // this case.
    ASSERT_EQ(out.findings.size(), 1u);
    EXPECT_EQ(out.findings[0].code, "preflight_unsupported");
}

class FanOut : public RenewalTest {
  protected:
    void SetUp() override {
        RenewalTest::SetUp();
        if (IsSkipped()) return;
        // Stops here on purpose: the tests add their own agents, since the number of servings and
        // their state are what they vary.
        start_nats_and_intake();
    }
};

TEST_F(FanOut, FirstIssuanceOverTwoServings) {
    // Must stay in scope until `create_renewal` has returned. The http01 tests of this fixture set
    // it, while the builtin_ca ones do without.
    testsupport::ScopedEnv email("ACME_EMAIL", "ops@example.test");
    auto a = add_live_agent("edge-a");
    auto b = add_live_agent("edge-b");
    auto sa = add_serving(a, "h.example.test", 443, "2026-12-19T01:00:00+00:00");
    auto sb = add_serving(b, "h.example.test", 443, "2026-12-19T00:00:00+00:00");
    // Only edge-b is confirmed. The serving of edge-a takes part as the one the request names
    // through its record id.
    confirm_serving(b, "h.example.test");
    bind_profile("h.example.test", "http01");
    vesko(a, Answer::facts);
    vesko(b, Answer::facts);
    auto r = renew("h.example.test", 443, sa);
    r.first_issuance = true;
    r.initiated_by = "api_add_endpoint";
    auto out = services::renewal::create_renewal(state(), r);
    EXPECT_EQ(out.agent_id, a);

    // PostgreSQL sorts true after false, so DESC puts the row of the requested serving first
    // whatever the insertion order. Row 0 is edge-a and row 1 is edge-b.
    auto rows = exec(
        "SELECT serving_id, renewal_cohort_id::text, metadata::text, status FROM renewals "
        "ORDER BY serving_id = $1 DESC",
        sa);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].as<std::string>(), sa);
    EXPECT_EQ(rows[1][0].as<std::string>(), sb);
    // Both rows carry one cohort id, which marks them as parts of the same request.
    EXPECT_EQ(rows[0][1].as<std::string>(), rows[1][1].as<std::string>());
    // The second row records its own agent, edge-b, and not the one the request was answered with.
    // add_endpoint follows from `first_issuance` being set.
    EXPECT_EQ(
        nlohmann::json::parse(rows[1][2].as<std::string>()),
        nlohmann::json(
            {{"add_endpoint", true}, {"profile_id", nullptr}, {"agent_id", b}, {"port", 443}}));
    EXPECT_EQ(rows[0][3].as<std::string>(), "queued");
}

TEST_F(FanOut, DarkSecondServingIsRefusedAndAudited) {
    testsupport::ScopedEnv email("ACME_EMAIL", "ops@example.test");
    auto a = add_live_agent("edge-a");
    // The age given here makes edge-b dark, while edge-a stays live and can be dispatched.
    auto b = add_live_agent("edge-b", 3600);
    auto sa = add_serving(a, "h.example.test", 443, "2026-12-19T01:00:00+00:00");
    add_serving(b, "h.example.test", 443, "2026-12-19T00:00:00+00:00");
    confirm_serving(b, "h.example.test");
    bind_profile("h.example.test", "http01");
    vesko(a, Answer::facts);
    auto r = renew("h.example.test", 443, sa);
    r.first_issuance = true;
    // No error is expected although one serving is refused: in a fan-out a dark sibling loses its
    // own leg and the rest goes on.
    services::renewal::create_renewal(state(), r);
    // The one row belongs to the live serving. The dark one gets no renewal row, and its refusal
    // is kept in the audit log instead.
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "1");
    EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE event_type = 'command_refused'"),
              "renew h.example.test:443 refused: [vesko_dark] fan-out per-serving pre-flight "
              "refusal: vesko_dark");
}

TEST_F(FanOut, SecondRenewOfTwoServingsSkipsBoth) {
    auto a = add_live_agent("edge-a");
    auto b = add_live_agent("edge-b");
    auto sa = add_serving(a, "h.internal", 443, "2026-12-19T01:00:00+00:00");
    add_serving(b, "h.internal", 443, "2026-12-19T00:00:00+00:00");
    confirm_serving(b, "h.internal");
    bind_profile("h.internal", "builtin_ca");
    auto& va = vesko(a, Answer::facts);
    auto& vb = vesko(b, Answer::facts);
    services::renewal::create_renewal(state(), renew("h.internal", 443, sa));
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals WHERE status = 'queued'"), "2");

    // Both servings already have a queued renewal, so each is skipped and nothing is left to
    // dispatch. The error therefore speaks of the whole name and not of a single port.
    EXPECT_EQ(refusal_of<core::Error>([&] {
                  services::renewal::create_renewal(state(), renew("h.internal", 443, sa));
              }),
              "No serving of h.internal could be dispatched a renewal (all skipped or failed)");
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "2");
    va.flush();
    vb.flush();
    // Both commands stem from the first request, one for each serving. The flushes before this
    // give late messages a chance to arrive.
    EXPECT_EQ(scalar("SELECT count(*) FROM commands WHERE command = 'internal_ca'"), "2");
}

// A renewal's certificate reaches the holder and the agents proven to
// serve the name, never one that only reported it; a renewal that cannot be
// looked up is refused, not broadcast.
TEST_F(FanOut, DeliveryGoesToTheNamesServersByRecordOnly) {
    auto holder = add_live_agent("edge-a");
    auto declarer = add_live_agent("edge-b");
    auto confirmed = add_live_agent("edge-c");
    add_serving(holder, "d.internal", 443);
    // This serving is reported but never confirmed, so it must be missing from the dispatch list
    // below. The one on 8443 differs from it in being confirmed.
    add_serving(declarer, "d.internal", 22);
    add_serving(confirmed, "d.internal", 8443);
    confirm_serving(confirmed, "d.internal", 8443);
    RenewalSpec legacy;
    legacy.hostname = "d.internal";
    const auto renewal = add_renewal(legacy);
    const std::vector<std::string> names{"d.internal"};

    const auto sent = services::delivery::deliver_renewal_cert(state(), renewal, std::nullopt,
                                                               "d.internal", "pem", "", names);
    ASSERT_EQ(sent.kind, services::delivery::DeliverOutcome::Kind::dispatched);
    std::vector<std::string> agents;
    for (const auto& d : sent.dispatches) agents.push_back(d.serving.agent_id);
    // The comparison is ordered: the holder comes first, then the confirmed agent.
    EXPECT_EQ(agents, (std::vector<std::string>{holder, confirmed}));

    // A new id that no renewal row has, so the cohort lookup has nothing to find.
    const auto unknown = db::store_support::new_uuid();
    const auto refused = services::delivery::deliver_renewal_cert(
        state(), testsupport::typed_renewal(unknown), std::nullopt, "d.internal", "pem", "", names);
    EXPECT_EQ(refused.kind, services::delivery::DeliverOutcome::Kind::refused);
    EXPECT_EQ(scalar("SELECT detail FROM audit_log WHERE event_type = 'command_refused'"),
              "deliver d.internal:0 refused: [cohort_lookup_failed] renewal cohort lookup failed "
              "(renewal not found) - refusing cross-serving broadcast (renewal " +
                  unknown + ")");
    // The two commands come from the first delivery. The refused one must not add any.
    EXPECT_EQ(scalar("SELECT count(*) FROM commands WHERE command = 'deliver_cert'"), "2");
}

// The command went out but the renewal could not be marked queued: the
// renewal fails and its Vesko is told to drop the leg.
TEST_F(Create, QueuedWriteFailureAbandonsTheSentCommand) {
    bind_profile("svc.internal", "builtin_ca");
    auto& sim = vesko(agent_, Answer::facts);
    // The trigger raises only when an update sets the status to queued. Inserting the row as
    // pending and later moving it to failed still work, so exactly one write in the sequence
    // breaks.
    exec(
        "CREATE FUNCTION refuse_queued() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.status = 'queued' THEN RAISE EXCEPTION 'queue write refused'; END IF; "
        "RETURN NEW; END $$");
    exec(
        "CREATE TRIGGER refuse_queued BEFORE UPDATE ON renewals FOR EACH ROW "
        "EXECUTE FUNCTION refuse_queued()");
    EXPECT_THAT(refusal_of<core::Error>([&] {
                    services::renewal::create_renewal(
                        state(), renew("svc.internal", 443, record_id("svc.internal")));
                }),
                HasSubstr("Renewal command was queued but renewal state update failed"));
    // Three commands are expected: the pre-flight, the renewal command that was already sent when
    // the status write failed, and the message that takes it back.
    auto cmds = sim.wait_commands(3);
    ASSERT_EQ(verbs(cmds),
              (std::vector<std::string>{"renewal_preflight", "internal_ca", "abandon_renewal"}));
    const auto renewal = scalar("SELECT id::text FROM renewals");
    EXPECT_EQ(cmds[2]["payload"]["renewal_id"], renewal);
    EXPECT_EQ(cmds[2]["payload"]["domains"], nlohmann::json::parse(R"(["svc.internal"])"));
    EXPECT_EQ(scalar("SELECT status FROM renewals"), "failed");
}

// A port outside 1..65535 never reaches a Vesko narrowed to 16 bits, and no
// new serving can hold one.
TEST_F(Create, OutOfRangePortIsNeverNarrowed) {
    bind_profile("svc.internal", "builtin_ca");
    auto& sim = vesko(agent_, Answer::facts);
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a valid but wrong port. The
    // pre-flight is left out instead, which shows up as a finding.
    auto out = services::renewal::create_renewal(
        state(), renew("svc.internal", 70000, record_id("svc.internal")));
    ASSERT_EQ(out.findings.size(), 1u);
    EXPECT_EQ(out.findings[0].code, "preflight_unsupported");
    auto cmds = sim.wait_commands(1);
    ASSERT_EQ(verbs(cmds), std::vector<std::string>{"internal_ca"});
    // The renewal still goes out, but without a port, so the Vesko is not given a wrong one.
    EXPECT_FALSE(cmds[0]["payload"].contains("serve_port"));

    // Covers zero, a value above the range and a negative one. The table's own constraint rejects
    // each, whichever code does the insert.
    for (int port : {0, 70000, -1})
        EXPECT_THAT(fleettest::error_of([&] { add_serving(agent_, "svc.internal", port); }),
                    HasSubstr("chk_servings_port"))
            << port;
    // The upsert is refused with a message that names the port and the allowed range, not with the
    // name of the constraint.
    EXPECT_THAT(fleettest::error_of([&] {
                    db::servings::upsert_for_record(pool(), "svc.internal", 70000, agent_,
                                                    "2026-12-19T00:00:00+00:00");
                }),
                HasSubstr("serving port 70000 is outside 1..65535"));
}

// A caller that holds the endpoint lock (as the sweep was told to) around
// a renewal waits a bounded time, then gets the refusal an active renewal
// gives: it never waits on itself.
TEST_F(Create, EndpointLockHeldByTheCallerRefusesInsteadOfHanging) {
    bind_profile("svc.internal", "builtin_ca");
    vesko(agent_, Answer::facts);
    // Runs on its own thread so that the test can limit how long it waits for the result.
    auto run = std::async(std::launch::async, [&] {
        // Held by the same thread that then calls `create_renewal`, which is the case where
        // waiting for the lock without a limit would never end.
        services::renewal::EndpointLock held("svc.internal", 443);
        return refusal_of<core::Error>([&] {
            services::renewal::create_renewal(
                state(), renew("svc.internal", 443, record_id("svc.internal")));
        });
    });
    // `get()` has no time limit, so the bounded wait has to come before it.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(run.get(), "An active renewal already exists for svc.internal:443");
    // The text speaks of an active renewal, but none exists: a lock that cannot be had gives the
    // same refusal, and no row is written.
    EXPECT_EQ(scalar("SELECT count(*) FROM renewals"), "0");
}

TEST_F(FanOut, ServingWhoseEndpointLockIsHeldIsSkipped) {
    auto a = add_live_agent("edge-a");
    auto b = add_live_agent("edge-b");
    add_serving(a, "h.internal", 443);
    // Same name, other port. Endpoint locks are taken per host and port, so holding 443 blocks
    // edge-a and leaves this serving free.
    auto sb = add_serving(b, "h.internal", 8443);
    bind_profile("h.internal", "builtin_ca");
    vesko(a, Answer::facts);
    vesko(b, Answer::facts);
    auto servings = db::servings::list_live_for_hostname(pool(), "h.internal");
    ASSERT_EQ(servings.size(), 2u);
    services::renewal::FanoutRequest fr;
    fr.hostname = "h.internal";
    fr.target_id = db::scans::synthetic_target_id("h.internal", 443);
    fr.method = "builtin_ca";
    fr.issuance_path = "builtin_ca";
    fr.initiator = fr.transition_source = "lifecycle_sweep";
    auto run = std::async(std::launch::async, [&] {
        services::renewal::EndpointLock held("h.internal", 443);
        // The return value is built before `held` is destroyed, so the lock covers the whole
        // dispatch.
        return services::renewal::dispatch_renewal_fanout(state(), servings, fr);
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto out = run.get();
    // A skipped serving gives no entry at all, so the single outcome is that of edge-b on 8443.
    ASSERT_EQ(out.outcomes.size(), 1u);
    EXPECT_EQ(out.outcomes[0].agent_id, b);
    EXPECT_EQ(scalar("SELECT serving_id FROM renewals"), sb);
}

}  // namespace
