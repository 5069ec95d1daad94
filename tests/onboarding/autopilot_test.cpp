// Autopilot transitions of a fleet asset and its renewal group.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/renewals/renewal_profiles.hpp"
#include "onboarding/transitions.hpp"
#include "support/store_test.hpp"

namespace {

using onboarding::TransitionError;
using Kind = TransitionError::Kind;

// Fixture whose helpers write rows straight into the test store. ready() builds an asset that
// passes the enabling checks, so a case can spoil one condition with a single UPDATE and know
// which refusal to expect. outcome() turns a thrown refusal into a pair that EXPECT_EQ can
// compare, and state_of() reads back what a transition left in the table.
class Autopilot : public testsupport::StoreTest {
  public:
    // A managed host served by a healthy Vesko, observed serving, with a policy.
    std::string ready(const std::string& host, const std::string& agent_status = "healthy") {
        // The agent's name is derived from the host, so two hosts made ready in one test get
        // agents with different names.
        auto rec = add_hostname_record(host);
        add_serving(host, 443, add_agent("agent-" + host), agent_status);
        // Both columns are written by SQL because no helper argument here sets them. Cases that
        // need the opposite overwrite them after ready() returns.
        exec("UPDATE hostname_records SET proof_state = 'served_observed',"
             " renewal_policy_configured = true WHERE id = $1",
             rec);
        return rec;
    }
    std::string profile(const std::string& path) {
        // The name is built from the issuance path, so two profiles with different paths also
        // differ in name. The returned id is text, which is why the caller casts it with ::uuid.
        db::renewal_profiles::RenewalProfileFields f;
        f.name = "p-" + path;
        f.email = "ops@example.com";
        f.issuance_path = path;
        return db::renewal_profiles::create(pool(), f);
    }
    // (kind, text) of the failure, or (internal, "") on success.
    std::pair<Kind, std::string> outcome(const std::function<void()>& f) {
        // Only TransitionError is caught. Another exception type passes through and fails the
        // running test instead of being mistaken for a refusal.
        try {
            f();
        } catch (const TransitionError& e) {
            return {e.kind(), e.what()};
        }
        return {Kind::internal, ""};
    }
    std::string state_of(const std::string& host) {
        // State and flag are joined into one string, such as "fleet_autopilot:1", so a transition
        // that changed one column without the other shows up in a single comparison.
        return value("SELECT fleet_state || ':' || autopilot_enabled FROM hostname_records"
                     " WHERE hostname = $1",
                     host);
    }
};

// Table test of enabling. Every row prepares its own asset, and the expected text tells which
// check refused it. Where an asset breaks two rules, the text also pins which check speaks first.
TEST_F(Autopilot, EnableRefusals) {
    onboarding::TransitionService svc(pool());
    struct Case {
        const char* name;
        // The fixture comes in as a parameter because setup must run later, inside the loop, after
        // the store has been reset for that case.
        std::function<std::string(Autopilot&)> setup;
        Kind kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {"unknown id", [](Autopilot&) { return std::string("no-such-asset"); }, Kind::not_found,
         "fleet asset not found"},
        {"break glass beats a stale agent",
         [](Autopilot& t) {
             // Two conditions are broken here: the agent is stale and the state is break glass.
             // The expected text names the state, so the fleet state must be checked before the
             // agent's status.
             auto rec = t.ready("a.example", "stale");
             t.exec("UPDATE hostname_records SET fleet_state = 'fleet_break_glass' WHERE id = $1",
                    rec);
             return rec;
         },
         Kind::refused, "autopilot cannot be enabled from fleet state 'fleet_break_glass'"},
        {"degraded",
         [](Autopilot& t) {
             auto rec = t.ready("a.example");
             t.exec("UPDATE hostname_records SET fleet_state = 'fleet_degraded' WHERE id = $1",
                    rec);
             return rec;
         },
         Kind::refused, "autopilot cannot be enabled from fleet state 'fleet_degraded'"},
        {"connected agent", [](Autopilot& t) { return t.ready("a.example", "connected"); },
         Kind::refused, "autopilot requires healthy vesko agent status (got 'connected')"},
        {"no renewal policy",
         [](Autopilot& t) {
             // Turning the flag off is enough for this refusal because no renewal_policy_id is set
             // on the row either; the next case shows what a linked profile changes.
             auto rec = t.ready("a.example");
             t.exec("UPDATE hostname_records SET renewal_policy_configured = false WHERE id = $1",
                    rec);
             return rec;
         },
         Kind::refused, "renewal policy must be configured before enabling autopilot"},
        {"manual DNS-01 profile",
         [](Autopilot& t) {
             auto rec = t.ready("a.example");
             // The flag is off but a profile is linked. The refusal is about the DNS-01 lane and
             // not about a missing policy, so a linked profile counts as a configured policy.
             t.exec("UPDATE hostname_records SET renewal_policy_configured = false,"
                    " renewal_policy_id = $2::uuid WHERE id = $1",
                    rec, t.profile("local_dns"));
             return rec;
         },
         Kind::refused,
         "the renewal profile is DNS-01 (Manual TXT): every order waits for a record a human "
         "publishes, so autopilot would park every renewal - move the certificate to an "
         "automatic lane first"},
        {"wildcard host", [](Autopilot& t) { return t.ready("*.w.example"); }, Kind::refused,
         "wildcard certificates renew manually - autopilot is not supported on wildcard groups"},
        {"wildcard in the group",
         [](Autopilot& t) {
             // The asset's own hostname is no wildcard. It is one label below w.example, so the
             // certificate for *.w.example covers it, and the refusal has to come from looking at
             // the group rather than at the asset alone.
             auto rec = t.ready("a.w.example");
             t.add_hostname_record("*.w.example");
             t.add_cert({"t-w", "01", std::string(64, 'e'), "agent_scan",
                         "2026-01-01T00:00:00+00:00", "2099-01-01T00:00:00+00:00", std::nullopt,
                         "*.w.example", std::string(R"(["*.w.example"])")});
             return rec;
         },
         Kind::refused,
         "wildcard certificates renew manually - autopilot is not supported on wildcard groups"},
        {"never observed serving",
         [](Autopilot& t) {
             auto rec = t.ready("a.example");
             // Takes back the 'served_observed' that ready() wrote and leaves the other conditions
             // met, so only the missing observation can cause the refusal.
             t.exec("UPDATE hostname_records SET proof_state = 'candidate' WHERE id = $1", rec);
             return rec;
         },
         Kind::refused, "hostname has never been observed actually serving a certificate"},
        {"deleted profile id passes the lane check",
         [](Autopilot& t) {
             auto rec = t.ready("a.example");
             // The random uuid belongs to no profile row, so there is no issuance path to object
             // to. Enabling succeeds, which outcome() reports as (internal, "").
             t.exec("UPDATE hostname_records SET renewal_policy_configured = false,"
                    " renewal_policy_id = gen_random_uuid() WHERE id = $1",
                    rec);
             return rec;
         },
         Kind::internal, ""},
    };
    for (const auto& c : cases) {
        // The cases reuse a.example, so each one needs an empty store. TearDown comes first
        // because gtest has already run SetUp for this test; the last SetUp is matched by gtest's
        // own TearDown after the body.
        TearDown();
        SetUp();
        // Built after the reset so that it works on the pool of the current store, not on one
        // obtained before TearDown.
        onboarding::TransitionService s(pool());
        auto id = c.setup(*this);
        auto [kind, text] = outcome([&] { s.enable_fleet_autopilot(id); });
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

// Follows three hosts on one certificate through enabling and disabling, where only the managed
// ones may move.
TEST_F(Autopilot, EnableSwitchesTheManagedGroupMembers) {
    auto own = ready("a.example");
    add_hostname_record("b.example", "fleet_managed");
    add_hostname_record("c.example", "fleet_unmanaged");
    // The certificate's name list holds all three hosts, and this is what ties them into one
    // renewal group. Without the row, enabling a.example would have no link to b.example.
    add_cert({"t-a", "01", std::string(64, 'a'), "agent_scan", "2026-01-01T00:00:00+00:00",
              "2099-01-01T00:00:00+00:00", std::nullopt, "a.example",
              std::string(R"(["a.example", "b.example", "c.example"])")});
    onboarding::TransitionService svc(pool());
    // The result lists the hosts that were switched. c.example is on the same certificate but
    // unmanaged, so it is left out here and its row stays as it was.
    EXPECT_EQ(svc.enable_fleet_autopilot(own),
              (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(state_of("a.example"), "fleet_autopilot:1");
    EXPECT_EQ(state_of("b.example"), "fleet_autopilot:1");
    EXPECT_EQ(state_of("c.example"), "fleet_unmanaged:0");

    // Disabling through one member takes the whole switched group back, not just the asset that
    // was named.
    EXPECT_EQ(svc.disable_fleet_autopilot(own),
              (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(state_of("a.example"), "fleet_managed:0");
}

TEST_F(Autopilot, DisableRefusesOnlyFrozenStates) {
    onboarding::TransitionService svc(pool());
    EXPECT_EQ(outcome([&] { svc.disable_fleet_autopilot("nothing"); }),
              std::make_pair(Kind::not_found, std::string("fleet asset not found")));
    auto rec = ready("a.example");
    // The same asset serves both rounds: a refused call leaves the row alone, and the next round
    // overwrites its state.
    for (const char* s : {"fleet_degraded", "fleet_break_glass"}) {
        exec("UPDATE hostname_records SET fleet_state = $2 WHERE id = $1", rec, s);
        EXPECT_EQ(outcome([&] { svc.disable_fleet_autopilot(rec); }),
                  std::make_pair(Kind::refused,
                                 std::string("autopilot cannot be toggled while asset is in '") +
                                     s + "' state"));
        // Reads the row again to prove that the refusal wrote nothing: the state is still the
        // frozen one and the flag is still 0.
        EXPECT_EQ(state_of("a.example"), std::string(s) + ":0");
    }
    // The table's check constraint would reject an unknown state, so it is dropped before one can
    // be stored.
    exec("ALTER TABLE hostname_records DROP CONSTRAINT chk_hostname_records_fleet_state");
    exec("UPDATE hostname_records SET fleet_state = 'fleet_mystery' WHERE id = $1", rec);
    // Disabling refuses named states only, so an unknown one passes and ends as fleet_managed.
    EXPECT_EQ(svc.disable_fleet_autopilot(rec), std::vector<std::string>{"a.example"});
    EXPECT_EQ(state_of("a.example"), "fleet_managed:0");
    // The disable above has just reset the state, so the unknown value is stored again. Enabling
    // works the other way round: it refuses a state it does not know.
    exec("UPDATE hostname_records SET fleet_state = 'fleet_mystery' WHERE id = $1", rec);
    EXPECT_EQ(outcome([&] { svc.enable_fleet_autopilot(rec); }),
              std::make_pair(Kind::refused,
                             std::string("autopilot cannot be enabled from fleet state "
                                         "'fleet_mystery'")));
}

}  // namespace
