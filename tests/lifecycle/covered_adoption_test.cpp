// Covered endpoint adoption and the group adoption it shares with the
// Manage page: who qualifies, what one adoption writes, autopilot
// inheritance, failures per member and the reconciliation of recent closes.
#include <gtest/gtest.h>

#include <chrono>

#include "lifecycle/manage_adoption.hpp"
#include "core/time.hpp"
#include "db/inventory/adoption.hpp"
#include "db/inventory/inventory.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "lifecycle/covered_adoption.hpp"
#include "lifecycle/verify_worker.hpp"
#include "lifecycle/monitoring_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

namespace actions = api::ui::manage_actions;
namespace verify = lifecycle::verify;

// Sets up groups of endpoints that share one certificate and checks which of them are taken under
// management when an anchor's certificate has deployed. group() stores the certificate that links
// the names, endpoint() gives a name its record and serving, and anchor() makes a managed endpoint
// bound to the profile from SetUp. Tests then call the adoption for an anchor, for one member
// directly, or through the verify worker's periodic pass. Results are read back from the records,
// the audit log, the checklist and the captured log.
class CoveredAdoption : public monitortest::ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        // The base SetUp can skip the test, and that skip does not stop this function by itself.
        if (IsSkipped()) return;
        agent_ = add_agent("web-1");
        profile_ = db::store_support::new_uuid();
        // These values come back in the expectations: the name in the audit detail, http01 and
        // manual in the adoption checklist.
        exec(
            "INSERT INTO renewal_profiles (id, name, email, issuance_path, delivery_mode)"
            " VALUES ($1::uuid, 'Web fleet', 'ops@example.test', 'http01', 'manual')",
            profile_);
    }
    // One certificate naming every host of the group.
    void group(const std::vector<std::string>& names) {
        // The first name becomes the subject and the target, and the whole list becomes the SANs.
        // The counter keeps serial and fingerprint distinct between groups, for example "011" and
        // then "012", so that several groups in one test stay separate certificates.
        nlohmann::json sans = names;
        CertSpec c;
        c.target_id = "t-" + names.front();
        c.serial = "01" + std::to_string(++serial_);
        c.fingerprint_sha256 = "sha256:" + std::to_string(serial_);
        c.subject = names.front();
        c.sans = sans.dump();
        add_cert(c);
    }
    // A record with one serving on `port`; returns the record id.
    std::string endpoint(const std::string& host, const std::string& fleet_state,
                         const std::string& proof_state = "served_observed", int port = 443,
                         int autopilot = 0) {
        // The serving has to come first: it gives the host its record, which the UPDATE then puts
        // into the wanted state.
        add_serving(host, port, agent_);
        exec(
            "UPDATE hostname_records SET fleet_state = $2, proof_state = $3,"
            " autopilot_enabled = $4 WHERE hostname = $1",
            host, fleet_state, proof_state, autopilot);
        return value("SELECT id FROM hostname_records WHERE hostname = $1", host);
    }
    // A managed endpoint with a renewal profile. Adoption starts from such a record and hands its
    // profile on to the members.
    std::string anchor(const std::string& host) {
        auto id = endpoint(host, "fleet_managed");
        exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE id = $1", id,
             profile_);
        return id;
    }
    // Joins state and autopilot flag, as in "fleet_managed/0", so that one comparison catches a
    // change in either.
    std::string state_of(const std::string& host) {
        return value(
            "SELECT fleet_state || '/' || autopilot_enabled FROM hostname_records"
            " WHERE hostname = $1",
            host);
    }
    // With no matching rows string_agg yields NULL, which the tests see as an empty string.
    std::string audits() {
        return value(
            "SELECT string_agg(actor || ' ' || target_id || ' ' || detail, '|' ORDER BY created_at)"
            " FROM audit_log WHERE event_type = 'fleet_endpoint_auto_adopted'");
    }
    // Dereferences the result without a check, which relies on the row SetUp inserted.
    db::renewal_profiles::RenewalProfileRow profile() {
        return *db::renewal_profiles::get(pool(), core::ProfileId::stored(profile_));
    }
    // Reads the asset row as it is at the time of the call, so call it after endpoint() and any
    // further updates to the record.
    db::inventory::FleetAssetRow row(const std::string& host) {
        return *db::inventory::get_fleet_asset(pool(), value("SELECT id FROM hostname_records"
                                                             " WHERE hostname = $1",
                                                             host));
    }
    std::string agent_, profile_;
    int serial_ = 0;
};

TEST_F(CoveredAdoption, OnlyUnmanagedSeenServingMembersAreAdoptedOnceWithTheAnchorsProfile) {
    // Each name after the anchor differs in what decides adoption. Only covered.localhost is both
    // unmanaged and seen serving; candidate.localhost is unmanaged too, but its proof state is
    // only "candidate".
    group({"anchor.localhost", "covered.localhost", "candidate.localhost", "managed.localhost",
           "auto.localhost", "degraded.localhost", "glass.localhost"});
    anchor("anchor.localhost");
    const auto covered = endpoint("covered.localhost", "fleet_unmanaged", "served_observed", 8443);
    endpoint("candidate.localhost", "fleet_unmanaged", "candidate");
    endpoint("managed.localhost", "fleet_managed");
    endpoint("auto.localhost", "fleet_autopilot", "served_observed", 443, 1);
    endpoint("degraded.localhost", "fleet_degraded");
    endpoint("glass.localhost", "fleet_break_glass");
    // The score 91 has to turn up as last_probe_score on the asset that the adoption creates.
    add_scan("covered.localhost", 8443, std::string("aa"), "2026-01-01T00:00:00+00:00", {},
             "external", 91);

    testsupport::LogCapture logs;
    // The spelling differs from the stored name on purpose: the lookup ignores case, while the
    // audit detail and the log keep the name as it was passed in.
    verify::adopt_covered_endpoints(pool(), "Anchor.Localhost");

    // auto.localhost is managed and on autopilot: the new member inherits it.
    EXPECT_EQ(state_of("covered.localhost"), "fleet_autopilot/1");
    EXPECT_EQ(state_of("candidate.localhost"), "fleet_unmanaged/0");
    EXPECT_EQ(state_of("managed.localhost"), "fleet_managed/0");
    EXPECT_EQ(state_of("degraded.localhost"), "fleet_degraded/0");
    EXPECT_EQ(state_of("glass.localhost"), "fleet_break_glass/0");
    EXPECT_EQ(state_of("anchor.localhost"), "fleet_managed/0");
    // Managed with the profile its audit row names; the skipped keep none.
    EXPECT_EQ(value("SELECT string_agg(hostname || '=' || coalesce(renewal_policy_id::text, '-'),"
                    " ',' ORDER BY hostname) FROM hostname_records"
                    " WHERE hostname IN ('covered.localhost', 'candidate.localhost')"),
              "candidate.localhost=-,covered.localhost=" + profile_);
    // The port is 8443, that of the member's own serving, not the anchor's 443. The comparison
    // also fails if a second member was adopted, since its row would be appended after a "|".
    EXPECT_EQ(audits(), "system:lifecycle " + covered +
                            " {\"hostname\":\"covered.localhost\",\"port\":8443,\"profile_id\":\"" +
                            profile_ +
                            "\",\"profile_name\":\"Web fleet\",\"via\":\"Anchor.Localhost\"}");
    const auto text = logs.text();
    EXPECT_NE(text.find("auto-managed a covered endpoint after its certificate deployed"),
              std::string::npos);
    EXPECT_NE(text.find("via=Anchor.Localhost"), std::string::npos) << text;

    // The asset is made, linked, promoted and probe-filled; the checklist is ready.
    const auto asset =
        value("SELECT inventory_asset_id FROM hostname_records WHERE id = $1", covered);
    // The queries below look up this id, so there is no point in going on without it.
    ASSERT_FALSE(asset.empty());
    EXPECT_EQ(value("SELECT state || ' ' || asset_key || ' ' || last_probe_score"
                    " FROM inventory_assets WHERE id = $1",
                    asset),
              "inventory_promoted covered.localhost:8443 91");
    // All six flags are joined with AND, so a single false or NULL keeps the result from being
    // "true".
    EXPECT_EQ(value("SELECT issuance_path || ' ' || delivery_mode || ' ' || endpoint_type || ' ' ||"
                    " (owner_ready AND environment_ready AND vesko_ready AND deploy_ready AND"
                    " assessment_complete AND risk_ready)::text FROM adoption_checklist"
                    " WHERE asset_id = $1",
                    asset),
              "http01 manual linux_service true");
    // The serving had no delivery mode: the first write gives it "vesko_local".
    EXPECT_EQ(value("SELECT delivery_mode FROM servings WHERE hostname = 'covered.localhost'"),
              "vesko_local");

    // Adopted members are no longer candidates.
    verify::adopt_covered_endpoints(pool(), "anchor.localhost");
    EXPECT_EQ(value("SELECT count(*) FROM audit_log"
                    " WHERE event_type = 'fleet_endpoint_auto_adopted'"),
              "1");
}

TEST_F(CoveredAdoption, AnAnchorWithoutRecordOrProfileAdoptsNothingAndSaysNothing) {
    // Three anchors that cannot hand on a profile: norecord has no hostname record, bare has a
    // record without a profile, and gone points to a profile id that does not exist. The member
    // itself would qualify, so only the anchor can be the reason that nothing happens.
    group({"bare.localhost", "norecord.localhost", "gone.localhost", "member.localhost"});
    endpoint("member.localhost", "fleet_unmanaged");
    endpoint("bare.localhost", "fleet_managed");
    const auto gone = endpoint("gone.localhost", "fleet_managed");
    exec("UPDATE hostname_records SET renewal_policy_id = gen_random_uuid() WHERE id = $1", gone);

    // Started after the set-up, so the empty text expected below speaks for the three calls alone.
    testsupport::LogCapture logs;
    for (const char* host : {"norecord.localhost", "bare.localhost", "gone.localhost"})
        verify::adopt_covered_endpoints(pool(), host);
    EXPECT_EQ(state_of("member.localhost"), "fleet_unmanaged/0");
    EXPECT_EQ(audits(), "");
    EXPECT_EQ(logs.text(), "");
}

TEST_F(CoveredAdoption, AFailedMemberIsLoggedAndTheNextIsStillAdopted) {
    group({"anchor.localhost", "a-broken.localhost", "b-fine.localhost"});
    anchor("anchor.localhost");
    endpoint("a-broken.localhost", "fleet_unmanaged");
    const auto fine = endpoint("b-fine.localhost", "fleet_unmanaged");
    // The database refuses to move the first member out of "fleet_unmanaged".
    exec(
        "CREATE FUNCTION refuse_broken() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " RAISE EXCEPTION 'fleet state locked'; END $$");
    // Created after the endpoints, because endpoint() itself updates fleet_state and would be
    // refused as well. The WHEN clause limits the refusal to one host, so the other member's
    // update goes through.
    exec(
        "CREATE TRIGGER refuse_broken BEFORE UPDATE OF fleet_state ON hostname_records"
        " FOR EACH ROW WHEN (OLD.hostname = 'a-broken.localhost') EXECUTE FUNCTION "
        "refuse_broken()");

    testsupport::LogCapture logs;
    verify::adopt_covered_endpoints(pool(), "anchor.localhost");

    // The failed member keeps its old state, and its error does not undo or prevent the adoption
    // of the other one.
    EXPECT_EQ(state_of("a-broken.localhost"), "fleet_unmanaged/0");
    EXPECT_EQ(state_of("b-fine.localhost"), "fleet_managed/0");
    EXPECT_EQ(value("SELECT target_id FROM audit_log"
                    " WHERE event_type = 'fleet_endpoint_auto_adopted'"),
              fine);
    const auto text = logs.text();
    const auto warn =
        text.find("auto-manage: covered endpoint could not be taken under management");
    ASSERT_NE(warn, std::string::npos) << text;
    // The search starts at the warning, so an earlier mention of the host cannot satisfy it.
    EXPECT_NE(text.find("hostname=a-broken.localhost", warn), std::string::npos) << text;
    EXPECT_NE(text.find("fleet state locked"), std::string::npos) << text;
    const auto info = text.find("auto-managed a covered endpoint after its certificate deployed");
    ASSERT_NE(info, std::string::npos) << text;
    // First and last occurrence are the same, so the success line appears exactly once and the
    // failed member did not get one.
    EXPECT_EQ(info, text.rfind("auto-managed a covered endpoint after its certificate deployed"));
    EXPECT_NE(text.find("hostname=b-fine.localhost", info), std::string::npos) << text;
}

TEST_F(CoveredAdoption, AutopilotIsInheritedFromManagedMembersOnlyAndNeverByAWildcard) {
    struct Case {
        std::string name;
        std::string other_state;
        int other_autopilot;
        std::string adopted;
        std::string expected;
    };
    // The flag counts only on a sibling that is itself managed: x3 has it on an unmanaged sibling
    // and gets nothing. The x5 sibling would pass on autopilot, but a wildcard endpoint is managed
    // without it.
    const std::vector<Case> cases{
        {"managed sibling on autopilot", "fleet_managed", 1, "x1.localhost", "fleet_autopilot/1"},
        {"autopilot sibling", "fleet_autopilot", 1, "x2.localhost", "fleet_autopilot/1"},
        {"unmanaged sibling with the flag", "fleet_unmanaged", 1, "x3.localhost",
         "fleet_managed/0"},
        {"managed sibling without it", "fleet_managed", 0, "x4.localhost", "fleet_managed/0"},
        {"wildcard endpoint", "fleet_autopilot", 1, "*.x5.localhost", "fleet_managed/0"},
    };
    for (const auto& c : cases) {
        // Cuts the name at its "x", so "*.x5.localhost" gives the sibling "other-x5.localhost"
        // without the wildcard part.
        const auto other = "other-" + c.adopted.substr(c.adopted.rfind('x'));
        group({c.adopted, other});
        endpoint(other, c.other_state, "served_observed", 443, c.other_autopilot);
        endpoint(c.adopted, "fleet_unmanaged");
        // Made anew for each case, after its certificate is stored, so names loaded for an earlier
        // case cannot be reused.
        db::certificates::GroupNames groups(pool());
        // Adopts the member directly with a given profile, so no anchor is needed in these groups.
        actions::adopt_group_member(pool(), groups, row(c.adopted), profile());
        EXPECT_EQ(state_of(c.adopted), c.expected) << c.name;
    }
}

// The fleet id of a Manage row may be a serving's id: autopilot must still
// reach the hostname record (it used to be set on the serving id, a no-op).
TEST_F(CoveredAdoption, AServingFleetIdStillInheritsAutopilot) {
    group({"served.localhost", "peer.localhost"});
    endpoint("peer.localhost", "fleet_managed", "served_observed", 443, 1);
    endpoint("served.localhost", "fleet_unmanaged");
    // The serving's id is passed below where the record's id would normally go. The adoption has
    // to find the record by host name for the flag to land on it.
    const auto serving = value("SELECT id FROM servings WHERE hostname = 'served.localhost'");
    const auto asset =
        db::inventory::upsert_inventory_asset(pool(), "served.localhost", 443, "inventory_active");
    db::certificates::GroupNames groups(pool());
    actions::adopt_one_endpoint(pool(), groups, serving, "served.localhost", asset, profile());
    EXPECT_EQ(state_of("served.localhost"), "fleet_autopilot/1");
    // The group names are loaded once for the whole adoption, not again for each question asked of
    // them.
    EXPECT_EQ(groups.loads(), 1u);
}

TEST_F(CoveredAdoption, AnExistingAssetAndChecklistAreKept) {
    group({"kept.localhost", "kept-peer.localhost"});
    endpoint("kept-peer.localhost", "fleet_managed");
    const auto rec = endpoint("kept.localhost", "fleet_unmanaged");
    const auto asset =
        db::inventory::upsert_inventory_asset(pool(), "kept.localhost", 443, "inventory_promoted");
    // The link on the record is what lets the adoption find the existing asset.
    exec("UPDATE hostname_records SET inventory_asset_id = $2 WHERE id = $1", rec, asset);
    const auto checklist = db::adoption::upsert_checklist(pool(), asset);
    db::adoption::update_checklist_field(pool(), asset, "endpoint_type", "reverse_proxy");
    // A second upsert returns the same checklist id, so the adoption may repeat it without
    // creating a duplicate.
    EXPECT_EQ(db::adoption::upsert_checklist(pool(), asset), checklist);

    db::certificates::GroupNames groups(pool());
    actions::adopt_group_member(pool(), groups, row("kept.localhost"), profile());

    EXPECT_EQ(value("SELECT count(*) FROM inventory_assets"), "1");
    // endpoint_type keeps the value set by hand, where a new checklist gets linux_service.
    // issuance_path still takes the profile's http01, so adoption does write to an existing
    // checklist.
    EXPECT_EQ(value("SELECT id || ' ' || endpoint_type || ' ' || issuance_path"
                    " FROM adoption_checklist"),
              checklist + " reverse_proxy http01");
    EXPECT_EQ(state_of("kept.localhost"), "fleet_managed/0");
}

TEST_F(CoveredAdoption, TheReconciliationRunsOnEveryTwentiethPassForRenewalsOfTheLastDay) {
    // A clock that stands still: the ages computed by at() and the worker's one-day limit are
    // measured from the same instant, however long the test runs.
    auto clock = std::make_shared<core::ManualClock>(std::chrono::system_clock::now());
    state_.clock = clock;
    const auto now = clock->now();
    const auto at = [&](int hours_ago) {
        return core::format_canonical(now - std::chrono::hours(hours_ago));
    };
    // Each host is the anchor of its own group, with one unmanaged member named "m-" plus the
    // host. The member's state therefore shows whether that anchor's renewal was picked up.
    for (const char* a : {"recent.localhost", "old.localhost", "bydeploy.localhost"}) {
        const std::string host = a;
        group({host, "m-" + host});
        anchor(host);
        endpoint("m-" + host, "fleet_unmanaged");
    }
    RenewalSpec r;
    r.status = "closed";
    r.hostname = "recent.localhost";
    r.completed_at = at(2);
    add_renewal(r);
    // The spec is reused for each row. At 25 hours this renewal lies just outside the day, the one
    // before it at 2 hours well inside.
    r.hostname = "old.localhost";
    r.completed_at = at(25);
    add_renewal(r);
    // This renewal has no host name of its own. Its host can only be found through the deployment
    // row below, and its status is "verified" instead of "closed".
    r.hostname = std::nullopt;
    r.status = "verified";
    r.completed_at = at(1);
    const auto by_deploy = add_renewal(r);
    exec(
        "INSERT INTO cert_deployments (id, renewal_id, hostname, port, deployed_fingerprint,"
        " deployed_at, verify_after, grace_seconds, verification_status, attempt_count,"
        " created_at, updated_at) VALUES (gen_random_uuid(), $1::uuid, 'bydeploy.localhost', 443,"
        " 'sha256:ab', canonical_now(), canonical_now(), 30, 'verified', 0, canonical_now(),"
        " canonical_now())",
        by_deploy);

    // 1 is not a multiple of 20, so this pass leaves the adoptions alone although two renewals are
    // due.
    verify::run_pass(state_, 1);
    EXPECT_EQ(state_of("m-recent.localhost"), "fleet_unmanaged/0");

    // Called directly, without a pass number. The renewals of 2 hours and 1 hour ago count, the
    // one of 25 hours ago does not.
    EXPECT_EQ(verify::reconcile_covered_adoptions(state_), 2u);
    EXPECT_EQ(state_of("m-recent.localhost"), "fleet_managed/0");
    EXPECT_EQ(state_of("m-bydeploy.localhost"), "fleet_managed/0");
    EXPECT_EQ(state_of("m-old.localhost"), "fleet_unmanaged/0");

    // A fresh renewal brings the old host back into the window. Pass 40 is a multiple of 20, so
    // the regular pass now does the reconciliation itself.
    r.hostname = "old.localhost";
    r.completed_at = at(3);
    add_renewal(r);
    verify::run_pass(state_, 40);
    EXPECT_EQ(state_of("m-old.localhost"), "fleet_managed/0");
}

// A large estate gets parallel plans, and every group index load reads scans
// through cert_info_json. Marked safe for parallel workers, its exception
// block failed the whole load there ("cannot start subtransactions during a
// parallel operation").
TEST_F(CoveredAdoption, TheScanReaderRunsUnderAParallelPlan) {
    add_scan("par.localhost", 443, std::string("01"), "2026-01-01T00:00:00+00:00");
    add_scan("bad.localhost", 443, std::nullopt, "2026-01-01T00:00:00+00:00");
    // Not valid JSON, so reading this row takes the function through its exception block.
    exec("UPDATE scans SET cert_info = '{broken' WHERE hostname = 'bad.localhost'");
    pool().autocommit([&](pqxx::nontransaction& tx) {
        // The table is far too small for a parallel plan of its own accord, so the setting forces
        // one where the function's marking allows it. It belongs to the session and the connection
        // is pooled, hence the RESET before it goes back.
        tx.exec("SET force_parallel_mode = on");
        // count() leaves out NULLs: the valid row counts, the broken one reads as NULL instead of
        // failing the query, which gives 1.
        EXPECT_EQ(tx.exec("SELECT count(cert_info_json(cert_info)) FROM scans")[0][0].as<int>(), 1);
        tx.exec("RESET force_parallel_mode");
    });
}

}  // namespace
