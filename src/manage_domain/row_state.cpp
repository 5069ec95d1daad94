/*
 * Chooses the one state, label and action that a managed row shows. The inputs and a few derived
 * values are gathered in Facts, then an ordered table of rules is tried on them and the first that
 * holds gives the answer, so a rule's place is its priority. Stale or missing proof and failures
 * come ahead of renewal progress, expiry follows later, and healthy is the fallback. A separate
 * helper turns the counts of a renewal cohort into flags with the same names as inputs of the
 * table.
 */
#include "manage_domain/row_state.hpp"

#include <array>

#include "manage_domain/time.hpp"

namespace manage_domain::row_state {
namespace {

// The inputs with what the rules derive from them.
struct Facts {
    // A reference, so a Facts must not outlive the inputs it was built from.
    const RowStateInputs& in;
    std::string_view expiry_class;
    bool vesko_reachable;
    bool vesko_local;

    // Used by several rules. The first excludes unmanaged rows, so one with an unmet declaration
    // falls through to stale, adopting or unproven.
    bool unmanaged() const { return in.fleet_state == "fleet_unmanaged"; }
    bool proof(std::string_view p) const { return in.proof_state == p; }
    // An absent divergence equals no value, so rules that ask for one do not hold.
    bool divergence(std::string_view d) const {
        return in.serving_divergence && *in.serving_divergence == d;
    }
    // Covers certificates already expired as well as those close to it. An empty class is not
    // expiring; the Needs Data rule catches it before the expiry rules.
    bool expiring() const {
        return expiry_class == "expired" || expiry_class == "critical" || expiry_class == "warning";
    }
};

// The conditions capture nothing, so they convert to plain function pointers and the table can be
// constexpr. The array size must follow the number of rules: with a size too large, the spare
// entries would hold null pointers.
struct Rule {
    bool (*holds)(const Facts&);
    ManageRowState state;
};

using K = RowActionKind;

// In order; the first that holds decides. The last always holds.
constexpr std::array<Rule, 26> kRules{{
    {[](const Facts& f) { return f.in.declaration_unmet && !f.unmanaged(); },
     {"not_serving", "row-not-serving", "Declared, not serving", "Open Vesko", K::VeskoOps}},
    {[](const Facts& f) { return f.proof("stale"); },
     {"stale", "row-stale", "Stale", "Detail", K::Drawer}},
    {[](const Facts& f) { return f.unmanaged() && f.proof("served_observed"); },
     {"adopting", "row-adopting", "Untracked", "Adopt", K::Adopt}},
    {[](const Facts& f) { return f.unmanaged(); },
     {"unproven", "row-unproven", "Unproven", "Detail", K::Drawer}},
    // What is served says more than any renewal's state: a revoked
    // certificate answers every client until it is replaced.
    {[](const Facts& f) { return f.in.served_revoked; },
     {"attention", "row-attention", "Revoked certificate served", "Renew Now", K::Renew}},
    {[](const Facts& f) { return f.in.score && *f.in.score == 0; },
     {"failed", "row-failed", "Mismatch", "Review Mismatch", K::Drawer}},
    {[](const Facts& f) { return f.in.all_failed || f.in.fleet_state == "fleet_break_glass"; },
     {"failed", "row-failed", "Failed", "Review Failure", K::Drawer}},
    {[](const Facts& f) { return f.in.partial_failure; },
     {"attention", "row-attention", "Partial failure", "Review Failure", K::Drawer}},
    {[](const Facts& f) { return f.in.action_needed; },
     {"action_needed", "row-action-needed", "Action needed", "Review Action", K::Drawer}},
    {[](const Facts& f) { return f.in.renewing; },
     {"renewing", "row-renewing", "Renewing", "View Progress", K::Drawer}},
    {[](const Facts& f) { return f.proof("served_observed") && f.divergence("diverged"); },
     {"not_serving", "row-not-serving", "Not serving installed cert", "Open Vesko", K::VeskoOps}},
    {[](const Facts& f) { return f.proof("served_observed") && f.divergence("not_served"); },
     {"not_serving", "row-not-serving", "Installed, not served", "Open Vesko", K::VeskoOps}},
    {[](const Facts& f) {
         // A missing issuance path blocks the row by itself. A missing delivery mode does so when
         // there is no recent install either, since an install shows that delivery worked.
         return !f.in.issuance_path || (!f.in.delivery_mode && !f.in.has_recent_install);
     },
     {"attention", "row-attention", "Blocked", "Review Blocker", K::Drawer}},
    {[](const Facts& f) { return f.vesko_local && !f.vesko_reachable; },
     {"attention", "row-attention", "Blocked", "Open Vesko", K::VeskoOps}},
    {[](const Facts& f) {
         return f.in.fleet_state == "fleet_degraded" || f.in.agent_status == "unhealthy";
     },
     {"attention", "row-attention", "Blocked", "Review Blocker", K::Drawer}},
    {[](const Facts& f) { return f.in.vantage == VantageFinding::edge_stale; },
     {"attention", "row-attention", "Edge stale", "Review Deploy", K::Drawer}},
    {[](const Facts& f) { return f.in.vantage == VantageFinding::mismatch; },
     {"attention", "row-attention", "Vantage mismatch", "Review Mismatch", K::Drawer}},
    {[](const Facts& f) { return f.expiry_class.empty(); },
     {"attention", "row-attention", "Needs Data", "Review Blocker", K::Drawer}},
    {[](const Facts& f) { return f.expiring() && f.in.has_recent_install; },
     {"attention", "row-attention", "Deploy Issue", "Review Deploy", K::Drawer}},
    {[](const Facts& f) { return f.expiring() && !f.in.has_policy; },
     {"attention", "row-attention", "Needs Profile", "Assign Profile", K::Drawer}},
    {[](const Facts& f) { return f.expiring() && f.proof("candidate"); },
     {"attention", "row-attention", "Candidate", "Detail", K::Drawer}},
    {[](const Facts& f) { return f.expiring(); },
     {"attention", "row-expiring", "Needs Renewal", "Renew Now", K::Renew}},
    {[](const Facts& f) { return f.in.serving_undeclared; },
     {"attention", "row-attention", "Serving undeclared", "Details", K::Drawer}},
    {[](const Facts& f) { return f.in.vantage == VantageFinding::one_vantage; },
     {"partial", "row-partial", "Partial", "Review Coverage", K::Drawer}},
    {[](const Facts& f) {
         // Either source is enough: the vantage finding or the serving divergence.
         return f.in.vantage == VantageFinding::awaiting_recheck || f.divergence("pending_recheck");
     },
     {"partial", "row-partial", "Waiting on re-check", "Details", K::Drawer}},
    {[](const Facts&) { return true; },
     {"healthy", "row-healthy", "Healthy", "Details", K::Drawer}},
}};

}  // namespace

// For closed 1, failed 2 and none in flight, the result is partial_failure; for failed 3 alone it
// is all_failed. A failure also clears renewing, even while others are in flight.
CohortFlags cohort_flags(std::int64_t closed, std::int64_t failed, std::int64_t in_flight,
                         bool latest_install_unprobed) {
    const std::int64_t total = closed + failed + in_flight;
    CohortFlags flags;
    // An install not yet probed accounts for one in-flight renewal. With one in flight and the
    // flag set, 1 > 1 is false and the cohort is not renewing; with two it is.
    flags.renewing = failed == 0 && in_flight > (latest_install_unprobed ? 1 : 0);
    // The test of total keeps an empty cohort, where 0 equals 0, from counting as failed.
    flags.all_failed = total > 0 && failed == total;
    flags.partial_failure = failed > 0 && !flags.all_failed;
    return flags;
}

// Reads no clock: the current time comes in as now and affects the expiry class alone.
ManageRowState derive_manage_row_state(const RowStateInputs& in,
                                       std::chrono::system_clock::time_point now) {
    // A Vesko that is not enrolled counts as unreachable whatever its status says. That blocks a
    // row just when delivery is vesko_local; other modes ignore it.
    const Facts facts{
        .in = in,
        .expiry_class = time::expiry_display(in.cert_not_after, now).css_class,
        .vesko_reachable =
            in.vesko_enrolled && (in.agent_status == "connected" || in.agent_status == "healthy"),
        .vesko_local = in.delivery_mode && *in.delivery_mode == "vesko_local",
    };
    // A new rule must go before the last entry and above each broader rule that would also hold.
    // Needs Renewal, for example, holds for any expiring row, so the three narrower expiry rules
    // stand ahead of it.
    for (const auto& rule : kRules)
        if (rule.holds(facts)) return rule.state;
    return kRules.back().state;  // not reached: the last rule always holds
}

}  // namespace manage_domain::row_state
