// Arms of the fleet action dispatcher run in-process on a fresh database,
// for what the real binary cannot show (no signer) and for failures made
// with a trigger.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ui/manage_actions/add_endpoint.hpp"
#include "api/ui/manage_actions/dispatcher.hpp"
#include "core/json/read.hpp"
#include "core/time.hpp"
#include "db/inventory/inventory.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "support/store_test.hpp"

namespace {

using api::ui::dto::ManageAction;
using api::ui::manage_actions::apply_fleet_action;

// Each test stores its rows, sends a JSON body through run() and then checks both the returned
// outcome and what the tables hold. Only the pool is set on the shared state, so a test that needs
// more, such as an agent look-up, sets it itself before calling run().
class Arms : public testsupport::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked here
        // before tdb_ is used.
        if (IsSkipped()) return;
        state_ = std::make_shared<AppState>();
        state_->pool = tdb_->pool();
    }
    api::ui::manage_actions::ActionOutcome run(const std::string& fleet_id,
                                               const std::string& body) {
        return apply_fleet_action(*state_, ::auth::AuthContext::user("u1", "root", "super_admin"),
                                  fleet_id, json::parse<ManageAction>(body));
    }
    // Status 0 stands for a success where an error was expected: the test then fails on the
    // compared status instead of throwing on a wrong variant access. It also lets success checks
    // print error_of(...).message whatever the outcome holds.
    static http::ApiError error_of(const api::ui::manage_actions::ActionOutcome& o) {
        const auto* e = std::get_if<http::ApiError>(&o);
        return e ? *e : http::ApiError(0, "(no error)");
    }
    std::shared_ptr<AppState> state_;
};

TEST_F(Arms, DeployWithoutASignerIsRefusedBeforeAnyTokenExists) {
    const auto agent = add_agent("vesko-1");
    const auto serving = add_serving("svc.internal", 443, agent);
    const auto e = error_of(run(serving, R"({"action":"deploy_vesko"})"));
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.message,
              "cannot deploy: Ostrel acceptance-policy signer not initialized - no fingerprint to "
              "pin into the install command");
    EXPECT_EQ(e.state, "unconfigured");
    EXPECT_FALSE(e.refused);
    // The empty table shows that the refusal left no token behind, not just that the answer was an
    // error.
    EXPECT_EQ(value("SELECT count(*) FROM enrollment_tokens_v2"), "0");
}

TEST_F(Arms, DemoteThatStopsCancellingPartWayReportsAndAbandonsWhatItCancelled) {
    const auto agent = add_agent("vesko-1");
    const auto serving = add_serving("svc.internal", 443, agent);
    // The renewal and its command name each other: the payload carries the renewal's id, so the
    // renewal is stored first and its command_id is filled in afterwards.
    auto renewal_with_command = [&](const std::string& started_at) {
        RenewalSpec row;
        row.status = "queued";
        row.started_at = started_at;
        row.hostname = "svc.internal";
        row.port = 443;
        row.target_id = serving;
        const auto id = add_renewal(row);
        const auto cmd = add_command(
            agent, "internal_ca",
            nlohmann::json{{"renewal_id", id}, {"domains", {"svc.internal"}}}.dump(), "delivered");
        exec("UPDATE renewals SET command_id = $1::uuid WHERE id = $2::uuid", cmd, id);
        return id;
    };
    // The two start an hour apart. The first is the one that may be cancelled, the second the one
    // the trigger holds back.
    const auto first = renewal_with_command("2026-12-19T01:00:00.000000+00:00");
    const auto second = renewal_with_command("2026-12-19T02:00:00.000000+00:00");
    // The second cancellation fails.
    exec(
        "CREATE FUNCTION refuse_cancel() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.id = '" +
        second.str() +
        "'::uuid AND NEW.status = 'cancelled' THEN"
        " RAISE EXCEPTION 'cancel refused'; END IF; RETURN NEW; END $$");
    // The trigger runs for every updated renewal, but its function raises only when the second one
    // turns 'cancelled'. For other updates it returns NEW, without which a BEFORE trigger would
    // drop the update, the first cancellation included.
    exec(
        "CREATE TRIGGER refuse_cancel BEFORE UPDATE ON renewals FOR EACH ROW EXECUTE FUNCTION"
        " refuse_cancel()");

    const auto outcome = run(serving, R"({"action":"demote"})");
    // One failed cancellation does not turn the demote into an error; the endpoint still leaves
    // management, as the checks below show.
    ASSERT_TRUE(std::holds_alternative<api::ui::dto::ActionResult>(outcome))
        << error_of(outcome).message;
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", first), "cancelled");
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", second), "queued");
    const auto detail = nlohmann::json::parse(
        value("SELECT detail FROM audit_log WHERE event_type = 'fleet_endpoint_demoted'"));
    // Ids and count both cover only what was really cancelled: one of two, with the still queued
    // renewal absent from the record.
    EXPECT_EQ(detail["renewal_ids"], nlohmann::json({first}));
    EXPECT_EQ(detail["renewals_cancelled"], 1);
    EXPECT_EQ(detail["to_state"], "fleet_unmanaged");
    // The cancelled renewal's Vesko is told to abandon it.
    const auto abandon = value(
        "SELECT payload FROM commands WHERE command = 'abandon_renewal' AND agent_id = $1::uuid",
        agent);
    // Checked first because parsing an empty payload would throw and hide the plain reason, that
    // no abandon command was queued.
    ASSERT_FALSE(abandon.empty());
    EXPECT_EQ(nlohmann::json::parse(abandon)["renewal_id"], first);
    EXPECT_EQ(value("SELECT fleet_state FROM hostname_records WHERE hostname = 'svc.internal'"),
              "fleet_unmanaged");

    // The repeat is refused on the endpoint's state alone, even though the second renewal was
    // still queued when it was asked.
    const auto again = error_of(run(serving, R"({"action":"demote"})"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.message, "endpoint is already unmanaged");
    EXPECT_EQ(again.state, "fleet_unmanaged");
}

TEST_F(Arms, DeleteNeedsTheHostNameTypedAndRemovesTheEndpoint) {
    const auto agent = add_agent("vesko-1");
    const auto serving = add_serving("svc.internal", 443, agent);
    // A leading part of the name is not enough: "svc" against svc.internal is refused and the
    // serving stays.
    const auto wrong = error_of(run(serving, R"({"action":"delete","confirm_hostname":"svc"})"));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.message,
              "confirmation does not match: type svc.internal exactly to delete this endpoint");
    EXPECT_EQ(value("SELECT count(*) FROM servings"), "1");

    // Letter case and surrounding spaces are ignored, so " SVC.internal " confirms svc.internal.
    const auto ok = run(serving, R"({"action":"delete","confirm_hostname":" SVC.internal "})");
    ASSERT_TRUE(std::holds_alternative<api::ui::dto::ActionResult>(ok)) << error_of(ok).message;
    EXPECT_EQ(value("SELECT count(*) FROM servings"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM hostname_records"), "0");
    const auto detail =
        value("SELECT detail FROM audit_log WHERE event_type = 'fleet_endpoint_deleted'");
    // rfind with position 0 finds the text only at the very start, so this is a prefix check. It
    // stops at "inventory_assets=" and leaves that last count open.
    EXPECT_EQ(detail.rfind("svc.internal:443 was_managed=true renewals_cancelled=0 "
                           "proof_state=candidate vesko_observation_live=true removed servings=1 "
                           "hostname_records=1 inventory_assets=",
                           0),
              0u)
        << detail;
    // Removing the rows is not all: a command to retract the serving is queued as well.
    EXPECT_NE(value("SELECT payload FROM commands WHERE command = 'retract_serving'"), "");
}

TEST_F(Arms, WildcardActionsNeedAWildcardRow) {
    const auto agent = add_agent("vesko-1");
    const auto plain = add_serving("svc.internal", 443, agent);
    const auto wild = add_serving("*.example.com", 443, agent);
    // The kind of row is checked before the body's target. "x" names no record, yet the answer is
    // 409 not_wildcard and not the 404 that an unknown target gets on a wildcard row below.
    for (const auto* body : {R"({"action":"wildcard_add_host","hostname":"a.example.com"})",
                             R"({"action":"wildcard_remove_host","target_id":"x"})"}) {
        const auto e = error_of(run(plain, body));
        EXPECT_EQ(e.status, 409) << body;
        EXPECT_EQ(e.message, "svc.internal is not a wildcard");
        EXPECT_EQ(e.state, "not_wildcard");
    }
    // Under *.example.com the name a.example.com would add one label, while a.b.example.com adds
    // two. That is a fault in the request, hence 400 and not 409.
    const auto two =
        error_of(run(wild, R"({"action":"wildcard_add_host","hostname":"a.b.example.com"})"));
    EXPECT_EQ(two.status, 400);
    EXPECT_EQ(two.message,
              "a.b.example.com has more than one label under *.example.com - a wildcard covers "
              "exactly one");
    // ".invalid" never resolves.
    const auto wild_invalid = add_serving("*.invalid", 443, agent);
    // nohost.invalid is exactly one label under *.invalid, so it passes the label check and gets
    // as far as the liveness probe, which is the step meant to fail here.
    const auto dns = error_of(
        run(wild_invalid, R"({"action":"wildcard_add_host","hostname":"nohost.invalid"})"));
    EXPECT_EQ(dns.status, 409);
    EXPECT_EQ(dns.message, "nohost.invalid could not be reached to verify its certificate");
    EXPECT_EQ(dns.state, "dns_not_found");
    EXPECT_TRUE(dns.refused);
    // This refusal is written to the audit log with its state in brackets, unlike the refusals of
    // probe and scan in the next test, which leave the log empty.
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'command_refused'"),
              "wildcard_add_host nohost.invalid:443 refused: [dns_not_found] liveness probe: "
              "DnsNotFound");

    const auto missing =
        error_of(run(wild, R"({"action":"wildcard_remove_host","target_id":"nope"})"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.message, "no covered endpoint nope");
    const auto covered = add_hostname_record("www.example.com");
    const auto unattached = error_of(
        run(wild, R"({"action":"wildcard_remove_host","target_id":")" + covered + R"("})"));
    EXPECT_EQ(unattached.status, 409);
    EXPECT_EQ(unattached.state, "not_attached");
}

TEST_F(Arms, ProbeAndScanRefuseAWildcardRow) {
    const auto agent = add_agent("vesko-1");
    const auto wild = add_serving("*.example.com", 443, agent);
    for (const auto* body : {R"({"action":"probe_now"})", R"({"action":"scan_now"})"}) {
        const auto e = error_of(run(wild, body));
        EXPECT_EQ(e.status, 409) << body;
        EXPECT_EQ(e.message,
                  "a wildcard is a certificate, not an endpoint - scan or probe one of the hosts "
                  "it covers");
        EXPECT_EQ(e.state, "not_an_endpoint");
        EXPECT_TRUE(e.refused);
    }
    // Although the error is marked refused, nothing is audited: the wildcard check answers without
    // a command_refused entry.
    EXPECT_EQ(value("SELECT count(*) FROM audit_log"), "0");
}

// The endpoint's recorded agent gets the command; another agent that the
// host-name look-up would name does not stand in, not even for a suspended
// holder.
TEST_F(Arms, AdoptKeyGoesToTheVeskoThatServesTheEndpoint) {
    const auto agent = add_agent("vesko-1", "suspended");
    const auto serving = add_serving("svc.internal", 8443, agent);
    const auto other = add_agent("vesko-2");
    // The look-up names vesko-2 for whatever host it is asked about, so any use of it in place of
    // the serving's own agent would show up as a command for vesko-2.
    state_->find_agent_for_domain = [other](const std::string&) {
        return std::optional<std::string>(other);
    };
    const auto none = error_of(run(serving, R"({"action":"adopt_key"})"));
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(none.message, "no active Vesko agent found for this endpoint");
    EXPECT_EQ(none.state, "no_agent");
    EXPECT_EQ(value("SELECT detail FROM audit_log WHERE event_type = 'command_refused'"),
              "adopt_key svc.internal:8443 refused: [no_agent] no active Vesko agent for endpoint");

    // Only the agent's status changes between the two requests, so the suspension is what caused
    // the first refusal.
    exec("UPDATE agents SET status = 'active' WHERE id = $1::uuid", agent);
    const auto ok = run(serving, R"({"action":"adopt_key"})");
    ASSERT_TRUE(std::holds_alternative<api::ui::dto::ActionResult>(ok)) << error_of(ok).message;
    const auto payload = nlohmann::json::parse(value(
        "SELECT payload FROM commands WHERE command = 'adopt_key' AND agent_id = $1::uuid", agent));
    EXPECT_EQ(payload["primary_domain"], "svc.internal");
    // A port other than 443 shows that the payload takes it from the endpoint's row and not from a
    // default.
    EXPECT_EQ(payload["port"], 8443);
    // The outer parentheses around the expected object are needed: braces do not protect commas
    // from the preprocessor, which would split it into several macro arguments.
    EXPECT_EQ(nlohmann::json::parse(
                  value("SELECT detail FROM audit_log WHERE event_type = 'key_reuse_adopted'")),
              (nlohmann::json{{"agent_id", agent}, {"hostname", "svc.internal"}, {"port", 8443}}));
    EXPECT_EQ(value("SELECT count(*) FROM commands WHERE agent_id = $1::uuid", other), "0");
}

TEST_F(Arms, RenamingAVeskoToAnotherVeskosNameIsAConflict) {
    const auto agent = add_agent("vesko-1");
    add_agent("vesko-2");
    const auto serving = add_serving("svc.internal", 443, agent);
    // The name belongs to the second agent, so the rename must fail whole: the first keeps its old
    // name and no rename is audited.
    const auto taken = error_of(run(
        serving, R"({"action":"rename_vesko","agent_id":")" + agent + R"(","name":"vesko-2"})"));
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.message, "another Vesko is already named 'vesko-2'");
    EXPECT_EQ(value("SELECT name FROM agents WHERE id = $1::uuid", agent), "vesko-1");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'fleet_vesko_renamed'"), "0");
}

TEST_F(Arms, AdoptTakesAnUnmanagedEndpointAndPolicyMovesAManagedOne) {
    const auto agent = add_agent("vesko-1");
    // The record is made unmanaged before the serving is added. A serving added by itself comes
    // out managed, as was_managed=true in the delete test shows, and adopt would then be refused.
    add_hostname_record("svc.internal", "fleet_unmanaged");
    const auto serving = add_serving("svc.internal", 443, agent);
    const auto profile = value(
        "INSERT INTO renewal_profiles (id, name, email, issuance_path) VALUES (gen_random_uuid(),"
        " 'internal', 'ops@example.test', 'builtin_ca') RETURNING id::text");
    auto body = [](const char* action, const std::string& id) {
        return nlohmann::json{{"action", action}, {"profile_id", id}}.dump();
    };
    struct Refusal {
        std::string body;
        std::uint16_t status;
        std::string message;
    };
    // One refusal for the endpoint's state, one for an empty profile id and one for an id that is
    // well formed but unknown. The last has to be a valid UUID, or it would not show the look-up
    // failing.
    const std::vector<Refusal> before = {
        {body("policy", profile), 409, "endpoint is not currently managed"},
        {body("adopt", ""), 400, "a renewal profile is required before promoting"},
        {body("adopt", "7b3c1f0e-0000-4000-8000-000000000000"), 400, "renewal profile not found"},
    };
    // None of these may change the endpoint: the adopt that follows succeeds only if it is still
    // unmanaged.
    for (const auto& r : before) {
        const auto e = error_of(run(serving, r.body));
        EXPECT_EQ(e.status, r.status) << r.body;
        EXPECT_EQ(e.message, r.message) << r.body;
    }

    const auto adopted = run(serving, body("adopt", profile));
    ASSERT_TRUE(std::holds_alternative<api::ui::dto::ActionResult>(adopted))
        << error_of(adopted).message;
    EXPECT_EQ(value("SELECT fleet_state FROM hostname_records WHERE hostname = 'svc.internal'"),
              "fleet_managed");
    EXPECT_EQ(value("SELECT renewal_policy_id::text FROM hostname_records WHERE hostname ="
                    " 'svc.internal'"),
              profile);
    // Both sides are compared as parsed JSON, so the order of keys in the stored text does not
    // matter, but an added or missing key fails.
    EXPECT_EQ(nlohmann::json::parse(value(
                  "SELECT detail FROM audit_log WHERE event_type = 'fleet_endpoint_adopted'")),
              (nlohmann::json{{"from_state", "fleet_unmanaged"},
                              {"hostname", "svc.internal"},
                              {"port", 443},
                              {"profile_id", profile},
                              {"profile_name", "internal"},
                              {"to_state", "fleet_managed"}}));
    // One adopt writes two audit entries, the adoption and the profile assignment. "via" tells
    // which action made the assignment.
    EXPECT_EQ(nlohmann::json::parse(value("SELECT detail FROM audit_log WHERE event_type ="
                                          " 'renewal_profile_assigned'"))["via"],
              "adopt");

    // Adopt and policy need opposite states: once the endpoint is managed, adopt is refused and
    // policy, refused before, is accepted.
    const auto again = error_of(run(serving, body("adopt", profile)));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.message, "endpoint is not unmanaged (state: fleet_managed)");
    EXPECT_EQ(again.state, "fleet_managed");
    EXPECT_EQ(error_of(run(serving, body("policy", "nope"))).message, "invalid renewal policy id");
    const auto moved = run(serving, body("policy", profile));
    ASSERT_TRUE(std::holds_alternative<api::ui::dto::ActionResult>(moved))
        << error_of(moved).message;
    // The adopt above already left an entry of this type, so only those with via "policy" are
    // counted. The pattern matches the JSON text itself and relies on there being no space after
    // the colon.
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'renewal_profile_assigned'"
                    " AND detail LIKE '%\"via\":\"policy\"%'"),
              "1");
}

// The group index is loaded once per action however many names it takes
// under management (profile assignment included), both for adopt with its
// siblings and for add-endpoint's extra names.
TEST_F(Arms, AdoptionLoadsTheGroupIndexOncePerAction) {
    using db::certificates::RenewalGroupIndex;
    const auto agent = add_agent("vesko-1");
    const std::vector<std::string> names = {"m1.internal", "m2.internal", "m3.internal",
                                            "m4.internal"};
    // The certificate names all four hosts, which makes them one renewal group. That is why an
    // adopt of m1.internal alone brings in the other three.
    CertSpec cert;
    cert.target_id = "t-m1";
    cert.serial = "0a";
    cert.subject = names.front();
    cert.sans = nlohmann::json(names).dump();
    add_cert(cert);
    for (const auto& n : names) {
        add_serving(n, 443, agent);
        exec("UPDATE hostname_records SET fleet_state = 'fleet_unmanaged', proof_state = "
             "'served_observed' WHERE hostname = $1",
             n);
    }
    const auto profile_id = value(
        "INSERT INTO renewal_profiles (id, name, email, issuance_path) VALUES (gen_random_uuid(),"
        " 'internal', 'ops@example.test', 'builtin_ca') RETURNING id::text");
    const auto serving = value("SELECT id FROM servings WHERE hostname = 'm1.internal'");

    // The counter keeps running across actions, so each part takes its value just before the
    // measured work and compares the difference.
    auto before = RenewalGroupIndex::loads_so_far();
    const auto adopted =
        run(serving, nlohmann::json{{"action", "adopt"}, {"profile_id", profile_id}}.dump());
    ASSERT_TRUE(std::holds_alternative<api::ui::dto::ActionResult>(adopted))
        << error_of(adopted).message;
    EXPECT_EQ(RenewalGroupIndex::loads_so_far() - before, 1u);
    // All four names are managed after one request, so the single load is not explained by the
    // siblings having been left out.
    EXPECT_EQ(value("SELECT count(*) FROM hostname_records WHERE fleet_state = 'fleet_managed'"),
              std::to_string(names.size()));

    // Add-endpoint's extra names, each assigned the profile and adopted.
    const auto profile = *db::renewal_profiles::get(pool(), core::ProfileId::stored(profile_id));
    const std::vector<std::string> extras = {"x1.internal", "x2.internal", "x3.internal"};
    for (const auto& n : extras)
        db::inventory::ensure_hostname_and_serving_for_add_endpoint_san(
            pool(), n, 443, testsupport::typed_agent(agent), core::now_iso());
    // Taken after the extra names are stored, so that only the adoption is measured, and before
    // GroupNames is made, so that a load counts whenever it happens.
    before = RenewalGroupIndex::loads_so_far();
    // The one object is handed to all three calls. The expected single load depends on sharing it;
    // making a new one inside the loop could load the index for each name.
    db::certificates::GroupNames groups(pool());
    for (const auto& n : extras)
        api::ui::manage_actions::adopt_add_endpoint_san(
            pool(), groups, n, core::ProfileId::stored(profile_id), profile);
    EXPECT_EQ(RenewalGroupIndex::loads_so_far() - before, 1u);
    // The x prefix keeps the m names adopted earlier, which hold the same profile, out of the
    // count.
    EXPECT_EQ(value("SELECT count(*) FROM hostname_records WHERE hostname LIKE 'x%.internal' AND"
                    " renewal_policy_id = $1::uuid AND fleet_state = 'fleet_managed'",
                    profile_id),
              std::to_string(extras.size()));
}

// An adopt that names the Vesko grants it the siblings it takes under
// management with the certificate where that Vesko claims them; a sibling
// only another Vesko claims stays without a holder.
TEST_F(Arms, AnAdoptGrantsTheChosenVeskoTheSiblingsItClaims) {
    const auto chosen = add_agent("vesko-1");
    const auto other = add_agent("vesko-2");
    const std::vector<std::string> names = {"g1.internal", "g2.internal", "g3.internal"};
    CertSpec cert;
    cert.target_id = "t-g1";
    cert.serial = "0b";
    cert.subject = names.front();
    cert.sans = nlohmann::json(names).dump();
    add_cert(cert);
    for (const auto& n : names) {
        // g1 and g2 are served and claimed by the chosen Vesko, g3 only by the other. All three
        // share the certificate, so the claim is what sets g3 apart.
        add_serving(n, 443, n == "g3.internal" ? other : chosen, "healthy", /*claim=*/true);
        exec(
            "UPDATE hostname_records SET fleet_state = 'fleet_unmanaged', proof_state = "
            "'served_observed' WHERE hostname = $1",
            n);
    }
    const auto profile_id = value(
        "INSERT INTO renewal_profiles (id, name, email, issuance_path) VALUES (gen_random_uuid(),"
        " 'internal', 'ops@example.test', 'builtin_ca') RETURNING id::text");
    const auto serving = value("SELECT id FROM servings WHERE hostname = 'g1.internal'");
    const auto adopted =
        run(serving,
            nlohmann::json{{"action", "adopt"}, {"profile_id", profile_id}, {"vesko_id", chosen}}
                .dump());
    ASSERT_TRUE(std::holds_alternative<api::ui::dto::ActionResult>(adopted))
        << error_of(adopted).message;
    // string_agg over no rows gives NULL, which COALESCE turns into empty text for a host without
    // grants. Several grants would come out joined by commas, so an unexpected second holder also
    // fails the comparison.
    const auto grants = [&](const std::string& host) {
        return value(
            "SELECT COALESCE(string_agg(agent_id::text || ':' || how, ','), '') FROM name_grants"
            " WHERE hostname = $1",
            host);
    };
    EXPECT_EQ(grants("g1.internal"), chosen + ":adopted");
    EXPECT_EQ(grants("g2.internal"), chosen + ":adopted");
    // Empty means that the chosen Vesko was not given the name and that the other one, despite its
    // claim, was not either.
    EXPECT_EQ(grants("g3.internal"), "");
}

TEST_F(Arms, DeliverReplicaNeedsAUuidAndACertificate) {
    const auto agent = add_agent("vesko-1");
    const auto serving = add_serving("svc.internal", 443, agent);
    const auto bad = error_of(run(serving, R"({"action":"deliver_replica","vesko_id":"abc"})"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.message, "vesko_id must be a UUID");
    // The id is now a real agent's, so the request gets past the UUID check and fails on the
    // endpoint, for which no certificate was stored.
    const auto none =
        error_of(run(serving, R"({"action":"deliver_replica","vesko_id":")" + agent + R"("})"));
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(none.message, "this endpoint has no certificate to deliver again");
    EXPECT_EQ(none.state, "no_certificate");
    EXPECT_TRUE(none.refused);
    EXPECT_EQ(value("SELECT count(*) FROM audit_log"), "0");
}

}  // namespace

namespace {

// The renewal controls take the renewal's id from the body and parse it
// there, once: a malformed one is a bad request with the id's one message,
// another spelling of a real one reaches that renewal, and an unknown one is
// not found.
TEST_F(Arms, RenewalControlsParseTheRenewalIdOnce) {
    const auto agent = add_agent("vesko-1");
    const auto serving = add_serving("svc.internal", 443, agent);
    const std::vector<std::string> actions = {"dns_verify", "cancel_renewal", "retry_verification",
                                              "verify_failed_renewal"};
    const auto body = [](const std::string& action, const std::string& id) {
        return nlohmann::json{{"action", action}, {"renewal_id", id}}.dump();
    };
    // A freshly made id is well formed but belongs to no renewal. It serves as the unknown id and
    // as the raw material for two of the malformed ones.
    const auto nobody = db::store_support::new_uuid();
    // Each entry meets a different check. Cutting to 35 characters and adding "g" gives 36, so the
    // length passes and the character is blamed. A lone opening brace makes 37, yet it is reported
    // as unbalanced braces and not as a wrong length.
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"abc", "invalid uuid length 3 (expected 32 or 36 characters)"},
        {"", "invalid uuid length 0 (expected 32 or 36 characters)"},
        {nobody.substr(0, 35) + "g", "invalid character in uuid"},
        {"{" + nobody, "unbalanced braces"},
    };
    for (const auto& action : actions) {
        for (const auto& [id, reason] : malformed) {
            const auto e = error_of(run(serving, body(action, id)));
            EXPECT_EQ(e.status, 400) << action << " " << id;
            // The message repeats the id as it was sent, even when empty, followed by the parser's
            // own reason.
            EXPECT_EQ(e.message, "invalid renewal id (not a uuid): " + id + ": " + reason)
                << action;
        }
        const auto missing = error_of(run(serving, body(action, nobody)));
        EXPECT_EQ(missing.status, 404) << action;
        EXPECT_EQ(missing.message, "no renewal " + nobody) << action;
    }
    // Four malformed ids and one unknown id for each of the four actions, twenty refusals in all,
    // leave no audit entry.
    EXPECT_EQ(value("SELECT count(*) FROM audit_log"), "0");

    RenewalSpec row;
    row.status = "queued";
    row.hostname = "svc.internal";
    row.port = 443;
    row.target_id = serving;
    const auto queued = add_renewal(row);
    std::string upper = queued.str();
    // The cast to unsigned char is required because toupper is undefined for negative values,
    // which a plain char may hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper case and braces together still have to reach the stored renewal, so the id is compared
    // by its value and not by its text.
    const auto cancelled = run(serving, body("cancel_renewal", "{" + upper + "}"));
    // Only an error is ruled out here; the status read from the table next is what proves the
    // cancellation.
    EXPECT_FALSE(std::holds_alternative<http::ApiError>(cancelled)) << error_of(cancelled).message;
    EXPECT_EQ(value("SELECT status FROM renewals WHERE id = $1::uuid", queued), "cancelled");
}

}  // namespace
