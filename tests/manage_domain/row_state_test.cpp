// The state chip and row action of one Manage endpoint row.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/time.hpp"
#include "db/inventory/manage_rows.hpp"
#include "api/ui/manage/estate.hpp"
#include "manage_domain/row_state.hpp"
#include "manage_domain/rows.hpp"

namespace {

namespace rs = manage_domain::row_state;
using rs::RowActionKind;
using rs::VantageFinding;
using namespace managetest;

// A managed endpoint with nothing to say.
rs::RowStateInputs healthy() {
    // The baseline for the table below. Each field is set so that no rule fires, and a case
    // changes just what it names, so a different result comes from that change. A new input with a
    // rule of its own needs a harmless value here, or the whole table shifts.
    rs::RowStateInputs in;
    in.fleet_state = "fleet_managed";
    in.agent_status = "healthy";
    in.cert_not_after = kOk;
    in.issuance_path = "acme";
    in.delivery_mode = "vesko_local";
    // Needed because delivery is "vesko_local": that mode is blocked when the Vesko is not
    // enrolled or is offline.
    in.vesko_enrolled = true;
    in.has_policy = true;
    in.proof_state = "served_observed";
    in.serving_divergence = "agree";
    in.score = 95;
    return in;
}

struct Expect {
    const char* category;
    // Often "row-" plus the category with dashes, but not derivable from it: "Needs Renewal" has
    // the category "attention" and the class "row-expiring".
    const char* css;
    const char* label;
    const char* action;
    RowActionKind kind;
};

// Several rules can hold for one row, and the earliest one supplies all five outputs. The cases
// that change two or more inputs pin that order, so moving a rule in derive_manage_row_state can
// break them even when each rule is still right by itself.
TEST(ManageRowState, FirstRuleThatHoldsDecides) {
    struct Case {
        const char* name;
        std::function<void(rs::RowStateInputs&)> change;
        Expect want;
    };
    const Case cases[] = {
        {"healthy",
         [](auto&) {},
         {"healthy", "row-healthy", "Healthy", "Details", RowActionKind::Drawer}},
        {"unmanaged, declared, served",
         [](auto& i) {
             // An unmanaged endpoint that is seen served reads "Untracked" before its unmet
             // declaration is considered.
             i.fleet_state = "fleet_unmanaged";
             i.declaration_unmet = true;
         },
         {"adopting", "row-adopting", "Untracked", "Adopt", RowActionKind::Adopt}},
        {"managed, declared, stale",
         [](auto& i) {
             // Both inputs lead to a state. The unmet declaration wins here, while staleness
             // without it reads "Stale", as the next case shows.
             i.declaration_unmet = true;
             i.proof_state = "stale";
         },
         {"not_serving", "row-not-serving", "Declared, not serving", "Open Vesko",
          RowActionKind::VeskoOps}},
        {"stale and expiring",
         [](auto& i) {
             // kTenDays alone would offer "Renew Now"; staleness is decided first, so no renewal
             // is offered.
             i.proof_state = "stale";
             i.cert_not_after = kTenDays;
         },
         {"stale", "row-stale", "Stale", "Detail", RowActionKind::Drawer}},
        {"unmanaged candidate, score 0",
         [](auto& i) {
             // A score of 0 reads "Mismatch" on a managed row. Here the unmanaged endpoint has no
             // served proof, and that is decided earlier.
             i.fleet_state = "fleet_unmanaged";
             i.proof_state = "candidate";
             i.score = 0;
         },
         {"unproven", "row-unproven", "Unproven", "Detail", RowActionKind::Drawer}},
        {"served certificate revoked",
         [](auto& i) { i.served_revoked = true; },
         {"attention", "row-attention", "Revoked certificate served", "Renew Now",
          RowActionKind::Renew}},
        {"served certificate revoked, renewing, score 0",
         [](auto& i) {
             // Revocation outranks both a running renewal and a score of 0, so the row still
             // offers "Renew Now". The next two cases show what outranks revocation in turn: an
             // untracked endpoint and a stale proof.
             i.served_revoked = true;
             i.renewing = true;
             i.score = 0;
         },
         {"attention", "row-attention", "Revoked certificate served", "Renew Now",
          RowActionKind::Renew}},
        {"served certificate revoked, unmanaged",
         [](auto& i) {
             i.served_revoked = true;
             i.fleet_state = "fleet_unmanaged";
         },
         {"adopting", "row-adopting", "Untracked", "Adopt", RowActionKind::Adopt}},
        {"served certificate revoked, stale",
         [](auto& i) {
             i.served_revoked = true;
             i.proof_state = "stale";
         },
         {"stale", "row-stale", "Stale", "Detail", RowActionKind::Drawer}},
        {"score 0 and every renewal failed",
         [](auto& i) {
             // Both rules end in the category "failed", so only the label and action tell which
             // one won. Without the zero score the row would read "Failed".
             i.score = 0;
             i.all_failed = true;
         },
         {"failed", "row-failed", "Mismatch", "Review Mismatch", RowActionKind::Drawer}},
        {"break glass",
         [](auto& i) { i.fleet_state = "fleet_break_glass"; },
         {"failed", "row-failed", "Failed", "Review Failure", RowActionKind::Drawer}},
        {"partial failure",
         [](auto& i) { i.partial_failure = true; },
         {"attention", "row-attention", "Partial failure", "Review Failure",
          RowActionKind::Drawer}},
        {"renewing and action needed",
         [](auto& i) {
             // A renewal waiting for someone is still in progress, so both flags can be set; the
             // one that asks for action wins.
             i.renewing = true;
             i.action_needed = true;
         },
         {"action_needed", "row-action-needed", "Action needed", "Review Action",
          RowActionKind::Drawer}},
        {"renewing",
         [](auto& i) { i.renewing = true; },
         {"renewing", "row-renewing", "Renewing", "View Progress", RowActionKind::Drawer}},
        {"diverged",
         [](auto& i) { i.serving_divergence = "diverged"; },
         {"not_serving", "row-not-serving", "Not serving installed cert", "Open Vesko",
          RowActionKind::VeskoOps}},
        {"not served",
         [](auto& i) { i.serving_divergence = "not_served"; },
         {"not_serving", "row-not-serving", "Installed, not served", "Open Vesko",
          RowActionKind::VeskoOps}},
        {"diverged but only a candidate",
         [](auto& i) {
             // A divergence counts only for an endpoint with served proof. With a mere candidate
             // it is ignored and the row falls through to "Healthy".
             i.serving_divergence = "diverged";
             i.proof_state = "candidate";
         },
         {"healthy", "row-healthy", "Healthy", "Details", RowActionKind::Drawer}},
        {"no issuance path, expiring",
         [](auto& i) {
             // Without an issuance path the row is blocked, and this comes before expiry: it shows
             // "Review Blocker" where "Renew Now" would otherwise stand.
             i.issuance_path.reset();
             i.cert_not_after = kTenDays;
         },
         {"attention", "row-attention", "Blocked", "Review Blocker", RowActionKind::Drawer}},
        {"no delivery, no recent install",
         [](auto& i) { i.delivery_mode.reset(); },
         {"attention", "row-attention", "Blocked", "Review Blocker", RowActionKind::Drawer}},
        {"no delivery, recent install",
         [](auto& i) {
             // A recent install makes up for the missing delivery mode, which alone would block
             // the row.
             i.delivery_mode.reset();
             i.has_recent_install = true;
         },
         {"healthy", "row-healthy", "Healthy", "Details", RowActionKind::Drawer}},
        {"vesko-local, Vesko offline",
         [](auto& i) { i.agent_status = "offline"; },
         {"attention", "row-attention", "Blocked", "Open Vesko", RowActionKind::VeskoOps}},
        {"vesko-local, not enrolled",
         [](auto& i) { i.vesko_enrolled = false; },
         {"attention", "row-attention", "Blocked", "Open Vesko", RowActionKind::VeskoOps}},
        {"other delivery, Vesko offline",
         [](auto& i) {
             // Being offline blocks only delivery through the Vesko itself; with "manual" the same
             // status leaves the row healthy.
             i.agent_status = "offline";
             i.delivery_mode = "manual";
         },
         {"healthy", "row-healthy", "Healthy", "Details", RowActionKind::Drawer}},
        {"other delivery, Vesko unhealthy",
         [](auto& i) {
             // Unlike "offline", "unhealthy" blocks manual delivery too. The action is then the
             // drawer and not "Open Vesko".
             i.agent_status = "unhealthy";
             i.delivery_mode = "manual";
         },
         {"attention", "row-attention", "Blocked", "Review Blocker", RowActionKind::Drawer}},
        {"degraded",
         [](auto& i) { i.fleet_state = "fleet_degraded"; },
         {"attention", "row-attention", "Blocked", "Review Blocker", RowActionKind::Drawer}},
        {"edge stale",
         [](auto& i) { i.vantage = VantageFinding::edge_stale; },
         {"attention", "row-attention", "Edge stale", "Review Deploy", RowActionKind::Drawer}},
        {"vantage mismatch",
         [](auto& i) { i.vantage = VantageFinding::mismatch; },
         {"attention", "row-attention", "Vantage mismatch", "Review Mismatch",
          RowActionKind::Drawer}},
        {"no expiry",
         [](auto& i) { i.cert_not_after.reset(); },
         {"attention", "row-attention", "Needs Data", "Review Blocker", RowActionKind::Drawer}},
        {"empty expiry",
         [](auto& i) { i.cert_not_after = ""; },
         {"attention", "row-attention", "Needs Data", "Review Blocker", RowActionKind::Drawer}},
        {"unreadable expiry",
         [](auto& i) { i.cert_not_after = "soon"; },
         {"attention", "row-attention", "Needs Data", "Review Blocker", RowActionKind::Drawer}},
        {"expiring after a recent install",
         [](auto& i) {
             // The same flag that lifted the delivery block above changes the meaning of a near
             // expiry: an install has just happened and the served certificate is still the
             // expiring one, so the row points to the deployment.
             i.cert_not_after = kTenDays;
             i.has_recent_install = true;
         },
         {"attention", "row-attention", "Deploy Issue", "Review Deploy", RowActionKind::Drawer}},
        {"expiring without a profile",
         [](auto& i) {
             // A renewal needs a profile, so the row asks for one before it offers "Renew Now".
             i.cert_not_after = kTenDays;
             i.has_policy = false;
         },
         {"attention", "row-attention", "Needs Profile", "Assign Profile", RowActionKind::Drawer}},
        {"expiring candidate",
         [](auto& i) {
             // A candidate alone leaves a managed row healthy, as the diverged candidate above
             // shows; a near expiry brings it out.
             i.cert_not_after = kTenDays;
             i.proof_state = "candidate";
         },
         {"attention", "row-attention", "Candidate", "Detail", RowActionKind::Drawer}},
        {"expiring",
         [](auto& i) { i.cert_not_after = kTenDays; },
         {"attention", "row-expiring", "Needs Renewal", "Renew Now", RowActionKind::Renew}},
        {"expired",
         [](auto& i) { i.cert_not_after = "2026-01-01"; },
         {"attention", "row-expiring", "Needs Renewal", "Renew Now", RowActionKind::Renew}},
        {"serving undeclared",
         [](auto& i) { i.serving_undeclared = true; },
         {"attention", "row-attention", "Serving undeclared", "Details", RowActionKind::Drawer}},
        {"one vantage",
         [](auto& i) { i.vantage = VantageFinding::one_vantage; },
         {"partial", "row-partial", "Partial", "Review Coverage", RowActionKind::Drawer}},
        {"awaiting recheck",
         [](auto& i) { i.vantage = VantageFinding::awaiting_recheck; },
         {"partial", "row-partial", "Waiting on re-check", "Details", RowActionKind::Drawer}},
        {"pending recheck",
         [](auto& i) { i.serving_divergence = "pending_recheck"; },
         {"partial", "row-partial", "Waiting on re-check", "Details", RowActionKind::Drawer}},
        {"pending recheck but stale",
         [](auto& i) {
             // A pending re-check does not hide staleness.
             i.serving_divergence = "pending_recheck";
             i.proof_state = "stale";
         },
         {"stale", "row-stale", "Stale", "Detail", RowActionKind::Drawer}},
        {"status texts are case-sensitive",
         [](auto& i) { i.proof_state = "Stale"; },
         {"healthy", "row-healthy", "Healthy", "Details", RowActionKind::Drawer}},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one change cannot leak into the next.
        auto in = healthy();
        c.change(in);
        const auto got = rs::derive_manage_row_state(in, kNow);
        const rs::ManageRowState want{c.want.category, c.want.css, c.want.label, c.want.action,
                                      c.want.kind};
        // The message shows only the label and the action. If both look right, the difference is
        // in the category, the class or the kind.
        EXPECT_EQ(got, want) << c.name << ": got " << got.state_label << " / "
                             << got.row_action_label;
    }
}

// No row expects more than one flag. Any failure rules out renewing: it is all_failed when nothing
// closed or is in flight, and otherwise partial, so 2 closed, 1 failed and 2 in flight is partial.
TEST(ManageRowState, CohortFlags) {
    struct Case {
        std::int64_t closed, failed, in_flight;
        bool renewing, all_failed, partial;
        // The latest is installed with a deployment no probe saw: it is not
        // in flight, the others still are, and the failure flags count it.
        bool latest_unprobed = false;
    };
    const Case cases[] = {
        {0, 0, 0, false, false, false},       {0, 0, 1, true, false, false},
        {2, 1, 2, false, false, true},        {0, 3, 0, false, true, false},
        {3, 0, 0, false, false, false},       {0, 1, 1, false, false, true},
        {0, 0, 1, false, false, false, true}, {0, 0, 2, true, false, false, true},
        {1, 1, 1, false, false, true, true},
    };
    for (const auto& c : cases) {
        // The last argument takes one off the in-flight count for renewing: 1 becomes 0 and the
        // flag is off, 2 becomes 1 and it stays on. With 1 closed, 1 failed and 1 such renewal the
        // result is still partial.
        const auto f = rs::cohort_flags(c.closed, c.failed, c.in_flight, c.latest_unprobed);
        // The three counts print as one run of digits, so "212" means 2 closed, 1 failed, 2 in
        // flight. The unprobed flag is not printed, and "001" therefore stands for two rows.
        EXPECT_EQ(f.renewing, c.renewing) << c.closed << c.failed << c.in_flight;
        EXPECT_EQ(f.all_failed, c.all_failed) << c.closed << c.failed << c.in_flight;
        EXPECT_EQ(f.partial_failure, c.partial) << c.closed << c.failed << c.in_flight;
    }
}

TEST(ManageRowDisplay, PartialFailureDetailOnlyOnAPartialFailureRow) {
    auto r = managed("shop.example.com");
    r.cohort_closed = 2;
    r.cohort_failed = 1;
    r.cohort_in_flight = 2;
    auto d = manage_domain::rows::to_row_display(r, kNow);
    EXPECT_EQ(d.state_label, "Partial failure");
    // The total is closed plus failed plus in flight, 2 + 1 + 2 = 5, and the renewed part is the
    // closed count alone.
    EXPECT_EQ(d.partial_failure_detail, "2/5 renewed, 1 failed");
    EXPECT_FALSE(d.renewing);
    EXPECT_FALSE(d.all_failed);

    r.last_probe_score = 0;  // "Mismatch" outranks it; the detail is dropped
    d = manage_domain::rows::to_row_display(r, kNow);
    EXPECT_EQ(d.state_label, "Mismatch");
    EXPECT_FALSE(d.partial_failure_detail);

    // The zero score has to go first, or "Mismatch" would still hide the state under test. With 0
    // closed, 3 failed and 0 in flight the failure is total, so there is no partial detail.
    r.last_probe_score.reset();
    r.cohort_closed = 0;
    r.cohort_failed = 3;
    r.cohort_in_flight = 0;
    d = manage_domain::rows::to_row_display(r, kNow);
    EXPECT_EQ(d.state_label, "Failed");
    EXPECT_TRUE(d.all_failed);
    EXPECT_FALSE(d.partial_failure_detail);
}

TEST(ManageRowDisplay, GroupStateAndCopiedFacts) {
    auto r = managed("shop.example.com");
    r.cohort_in_flight = 1;
    r.group_action_needed = true;
    r.group_status_detail = "dns_pending";
    r.group_renewal_status = "action_needed";
    r.group_renewal_started_at = "2026-03-09T00:00:00+00:00";
    r.last_probe_score = 88;
    r.serving_veskos = {"vesko-a", "vesko-b"};
    r.port = 8443;
    const auto d = manage_domain::rows::to_row_display(r, kNow);
    EXPECT_EQ(d.state_label, "Action needed");
    // The flag keeps reporting the renewal in flight although the label shows the action needed;
    // label and flags are separate outputs.
    EXPECT_TRUE(d.renewing);
    EXPECT_EQ(d.action_needed_detail, "dns_pending");
    EXPECT_EQ(d.latest_renewal_status, "action_needed");
    EXPECT_EQ(d.latest_renewal_started_at, "2026-03-09T00:00:00+00:00");
    EXPECT_EQ(d.fleet_id, "fa-shop.example.com");
    EXPECT_EQ(d.port, 8443);
    EXPECT_EQ(d.score, 88);
    EXPECT_EQ(d.serving_veskos, r.serving_veskos);
    EXPECT_EQ(d.renewal_policy_id, r.renewal_policy_id);
    EXPECT_FALSE(d.autopilot_locked);
    EXPECT_FALSE(d.divergence_note);
}

// The note needs all three conditions: an unmanaged endpoint, served proof and a divergence. The
// last three rows each drop one of them.
TEST(ManageRowDisplay, DivergenceNoteOnlyForAnUnmanagedServedEndpoint) {
    struct Case {
        const char* fleet_state;
        const char* proof;
        const char* divergence;
        const char* note;  // nullptr: none
    };
    const Case cases[] = {
        {"fleet_unmanaged", "served_observed", "not_served",
         "This Vesko holds a certificate for this name that nothing is serving."},
        {"fleet_unmanaged", "served_observed", "diverged",
         "This Vesko holds a different certificate than this name serves."},
        {"fleet_unmanaged", "served_observed", "agree", nullptr},
        {"fleet_unmanaged", "candidate", "diverged", nullptr},
        {"fleet_managed", "served_observed", "diverged", nullptr},
    };
    for (const auto& c : cases) {
        auto r = managed("shop.example.com");
        r.fleet_state = c.fleet_state;
        r.proof_state = c.proof;
        r.serving_divergence = c.divergence;
        const auto d = manage_domain::rows::to_row_display(r, kNow);
        // A null note must not reach EXPECT_EQ, which would compare a string with a null pointer;
        // absence is tested on the optional instead.
        if (c.note == nullptr) {
            EXPECT_FALSE(d.divergence_note)
                << c.fleet_state << " " << c.proof << " " << c.divergence;
        } else {
            EXPECT_EQ(d.divergence_note, c.note);
        }
        // The label is "Untracked" for each divergence, so the note is what tells these rows
        // apart.
        if (std::string(c.fleet_state) == "fleet_unmanaged" &&
            std::string(c.proof) == "served_observed") {
            EXPECT_EQ(d.state_label, "Untracked") << c.divergence;
        }
    }
    auto r = managed("shop.example.com");
    // A candidate proof locks autopilot even on a managed row; the served row in the group test
    // above is not locked.
    r.proof_state = "candidate";
    EXPECT_TRUE(manage_domain::rows::to_row_display(r, kNow).autopilot_locked);
}

}  // namespace

namespace {

TEST(ManageRowDisplay, VantageVerdictsTheRowTellsApart) {
    namespace v = db::vantage;
    using manage_domain::rows::vantage_finding;
    // Missing internal evidence and full agreement both map to none: neither gives the row
    // anything to report.
    EXPECT_EQ(vantage_finding(v::NoInternalEvidence{}), VantageFinding::none);
    EXPECT_EQ(vantage_finding(v::Agree{}), VantageFinding::none);
    EXPECT_EQ(vantage_finding(v::ExternalNotCurrent{}), VantageFinding::one_vantage);
    // The verdict carries a time, but the finding keeps only its kind.
    EXPECT_EQ(vantage_finding(v::InternalNotCurrent{"2026-03-01T00:00:00+00:00"}),
              VantageFinding::awaiting_recheck);
    EXPECT_EQ(vantage_finding(v::EdgeStale{}), VantageFinding::edge_stale);
    EXPECT_EQ(vantage_finding(v::Mismatch{}), VantageFinding::mismatch);

    // A row whose Vesko sees no current external observation reads "Partial".
    auto r = managed("shop.example.com");
    // One internal scan as JSON text, with its fingerprint and time. Nothing current stands
    // against it from outside, so the verdict becomes one_vantage, and the state rules turn that
    // into "Partial".
    r.vantage_inputs.internal_cert_set = {
        R"({"cert_info":{"fingerprint_sha256":"aa"},"scanned_at":"2026-03-10T11:00:00+00:00"})"};
    const auto d = manage_domain::rows::to_row_display(r, kNow);
    EXPECT_EQ(d.vantage, VantageFinding::one_vantage);
    EXPECT_EQ(d.state_label, "Partial");
}

}  // namespace
