// The renewal follow-up actions: finish a manual DNS-01 order, cancel a
// running renewal, retry a failed deployment verification, close a failed
// renewal that is in fact served, and tune the verification grace period.
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "db/renewals/renewal_status.hpp"
#include "db/renewals/renewals.hpp"
#include "lifecycle/verify_worker.hpp"
#include "services/dns_verify.hpp"
#include "services/renewal.hpp"

namespace api::ui::manage_actions {
namespace {

// The renewal named in the body, when it is one of this endpoint's: its id
// is parsed here, once; one that is no UUID is refused with the id's own
// message (400).
db::renewals::RenewalRow endpoint_renewal(const ActionContext& ctx, const std::string& text) {
    // The id is parsed before any query, so malformed text never reaches the database.
    const auto id = core::RenewalId::parse_or_throw(text);
    auto renewal = db::renewals::get_renewal(ctx.pool, id);
    if (!renewal) throw refusal(404, "no renewal " + text);
    // Existence alone is not enough: without this check the id of another endpoint's renewal could
    // be acted on through this endpoint's path.
    if (!db::renewals::renewal_belongs_to_fleet(ctx.pool, ctx.fleet_id, id))
        throw refusal(404, "no renewal " + text + " for this endpoint");
    return *renewal;
}

bool finished(std::string_view status) {
    return status == "closed" || status == "completed" || status == "failed" ||
           status == "timed_out" || status == "cancelled";
}

// The state a renewal is in after a verification attempt: its status once
// it has ended (a final failure leaves it "failed"), else its status detail.
std::string dns_verify_state(const ActionContext& ctx, const core::RenewalId& id,
                             const services::dns_verify::DnsVerifyError& e) {
    using V = services::dns_verify::DnsVerifyError::Variant;
    // The fallback, used when the row cannot be read, is gone, or has neither an ended status nor
    // a detail. A row that can be read wins: a non-terminal error on a renewal that has meanwhile
    // become "failed" gives "failed", not "dns_challenge_pending".
    std::string state = e.variant() == V::AcmeFailedTerminal ? "failed" : "dns_challenge_pending";
    try {
        if (auto now = db::renewals::get_renewal(ctx.pool, id)) {
            const auto status = db::renewals::canonical_renewal_status(now->status);
            if (services::renewal::renewal_status_is_terminal(status))
                state = status;
            else if (now->status_detail)
                state = *now->status_detail;
        }
    } catch (const std::exception&) {
        // The error's own reading stands.
    }
    return state;
}

}  // namespace

ActionResult run_arm(const ActionContext& ctx, const ma::DnsVerify& a) {
    const auto renewal = endpoint_renewal(ctx, a.renewal_id);
    // An absent detail compares unequal as well, so it is refused too, with "none" as its state.
    if (renewal.status_detail != std::optional<std::string>("dns_challenge_pending"))
        throw refusal(409, "renewal " + a.renewal_id + " is not awaiting DNS verification",
                      renewal.status_detail.value_or("none"));
    try {
        // Only DnsVerifyError is translated below. Other exceptions leave the arm and are turned
        // into an ApiError by apply_fleet_action.
        services::dns_verify::complete_dns01_verification(ctx.state, renewal.id, ctx.caller);
    } catch (const services::dns_verify::DnsVerifyError& e) {
        using V = services::dns_verify::DnsVerifyError::Variant;
        // The row was read before the call and can change in between, so the service may still
        // report cases that the checks above had ruled out.
        if (e.variant() == V::RenewalNotFound) throw refusal(404, "no renewal " + a.renewal_id);
        if (e.variant() == V::NotAwaitingDns)
            throw refusal(409, "This renewal is not awaiting DNS verification",
                          e.status_detail().value_or("none"));
        // The state is read again here, since the attempt itself may have moved the renewal on
        // from the copy held in `renewal`.
        throw refusal(409, e.what(), dns_verify_state(ctx, renewal.id, e));
    }
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::CancelRenewal& a) {
    const auto renewal = endpoint_renewal(ctx, a.renewal_id);
    // The last argument marks this as a refusal rather than an error, so the dispatcher logs it as
    // "refused".
    if (finished(renewal.status))
        throw refusal(
            409,
            "renewal " + a.renewal_id + " is already " + renewal.status + " - nothing to cancel",
            "renewal_not_active", true);
    // Runs before the records are written: if it throws, neither the audit row nor the activity
    // event claims a cancellation.
    services::renewal::cancel_renewal(ctx.state, renewal.id);
    audit(ctx, "renewal_cancelled",
          {{"hostname", ctx.asset.hostname},
           {"renewal_id", a.renewal_id},
           {"status_before", renewal.status}});
    nlohmann::ordered_json meta;
    meta["renewal_id"] = a.renewal_id;
    // The final false leaves the fleet id out of the event; the renewal id travels in the metadata
    // instead.
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Renewal,
                   "Renewal cancelled for " + ticked(ctx.asset.hostname) + " by operator",
                   std::move(meta), false);
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::RetryVerification& a) {
    const auto renewal = endpoint_renewal(ctx, a.renewal_id);
    // Gathers both ways a retry can fail, a refusal returned in the result and an exception, so
    // that both give the same 409. The state sent with it is the status read before the retry.
    std::optional<std::string> failure;
    try {
        const auto out = lifecycle::verify::retry_latest_deployment(ctx.state, renewal.id);
        if (out.refusal) failure = std::string(lifecycle::verify::refusal_text(*out.refusal));
    } catch (const std::exception& e) {
        failure = core::outermost_message(e);
    }
    if (failure) throw refusal(409, *failure, renewal.status);
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::VerifyFailedRenewal& a) {
    const auto renewal = endpoint_renewal(ctx, a.renewal_id);
    try {
        // An anonymous caller is recorded as "dashboard" here, while the audit row below gets the
        // absent actor as it is.
        db::renewals::mark_renewal_verified_closed(ctx.pool, renewal.id,
                                                   ctx.actor.value_or("dashboard"));
    } catch (const std::exception& e) {
        // A throw does not settle the matter: if the renewal reads "closed" afterwards, the goal
        // is met and the action goes on to its audit row. If the second read fails too, `now`
        // stays empty and the first error is answered with 409.
        std::optional<db::renewals::RenewalRow> now;
        drop_failure([&] { now = db::renewals::get_renewal(ctx.pool, renewal.id); });
        if (!now || now->status != "closed") throw refusal(409, e.what(), renewal.status);
    }
    audit(ctx, "renewal_force_verified",
          {{"closed_as", "verified"},
           {"hostname", ctx.asset.hostname},
           {"renewal_id", a.renewal_id},
           {"status_before", renewal.status}});
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::VerifyGrace& a) {
    // Both ends are allowed: 5 and 3600 pass, 4 and 3601 are refused before anything is written.
    if (a.seconds < 5 || a.seconds > 3600)
        throw refusal(400, "verify_grace_seconds must be between 5 and 3600");
    if (!ctx.asset.agent_id) throw refusal(409, "no vesko assigned to this endpoint", "no_vesko");
    try {
        // One refusal of the update gets its own 409 and state, so a client can tell it from a
        // database failure, which passes on to the dispatcher.
        db::inventory::update_verify_grace_seconds(ctx.pool, ctx.fleet_id, a.seconds);
    } catch (const db::inventory::AmbiguousServingRefusal& e) {
        throw refusal(409, e.what(), "ambiguous_vesko_rows");
    }
    audit(ctx, "verification_grace_set",
          {{"hostname", ctx.asset.hostname},
           {"port", ctx.asset.port},
           {"verify_grace_seconds", a.seconds}});
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
