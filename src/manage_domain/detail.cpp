#include "manage_domain/detail.hpp"

#include "manage_domain/renewal.hpp"
#include "manage_domain/time.hpp"

namespace manage_domain::detail {

namespace {

using row_state::RowActionKind;

ManageDetailAction card(std::string title, std::string label, std::string cls,
                        std::string action_label, RowActionKind kind, std::string body) {
    ManageDetailAction a;
    a.title = std::move(title);
    a.readiness_label = std::move(label);
    a.readiness_class = std::move(cls);
    a.primary_action_label = std::move(action_label);
    a.primary_action_kind = kind;
    a.body = std::move(body);
    return a;
}

bool command_failed(const std::optional<std::string>& status) {
    if (!status) return false;
    const std::string_view head = std::string_view(*status).substr(0, status->find(':'));
    return head.ends_with("_failed");
}

std::string action_needed_body(const std::optional<std::string>& detail) {
    const std::string_view d = detail ? std::string_view(*detail) : std::string_view();
    if (d == "verification_timeout")
        return "The new certificate was installed but was never observed serving before "
               "verification timed out. Check that the service actually reloaded with the new "
               "certificate. This renewal completes automatically once Korvane observes the new "
               "certificate serving.";
    if (d == "reload_ineffective")
        return "The new certificate is installed, but the service is still serving the old one. "
               "The deploy hook is missing or didn't reload the service - trigger a reload (or "
               "fix the deploy hook) so the new certificate takes effect. This renewal completes "
               "automatically once Korvane observes the new certificate serving.";
    if (d == "deploy_hook_failed")
        return "The deploy hook failed before it could reload the service, even though the new "
               "certificate is installed. Fix the deploy hook and reload the service. This "
               "renewal completes automatically once Korvane observes the new certificate "
               "serving.";
    return "The certificate is issued and installed, but Korvane has not yet observed the "
           "environment serving it. Check the deploy path and reload the service. This renewal "
           "completes automatically once Korvane observes the new certificate serving.";
}

// Which card applies, before the blockers found up front are attached.
ManageDetailAction choose(const DetailFacts& f, std::vector<std::string>& blockers,
                          std::string_view expiry_class, bool vesko_local, bool reachable) {
    if (f.score && *f.score == 0 && f.fleet_state != "fleet_unmanaged")
        return card(
            "Review mismatch", "Mismatch", "danger", "Review Mismatch", RowActionKind::Drawer,
            "This endpoint's Korvane Score is 0: the certificate it serves does not match "
            "this hostname, or is revoked - so what is being served is not the "
            "certificate Korvane manages here. Check the server block on " +
                f.vesko_name.value_or("the Vesko") + " and the served certificate under Findings.");
    if (f.has_failed_renewal || f.fleet_state == "fleet_break_glass") {
        std::string p;
        if (f.latest_error_message)
            p = renewal::summarize_renewal_error(*f.latest_error_message) + " ";
        auto a = card("Renewal failed", "Operator intervention", "blocked", "Review Activity",
                      RowActionKind::Activity, "");
        if (!f.has_failed_renewal) {
            a.title = "Emergency certificate in use";
            a.body =
                "This endpoint is on a break-glass (emergency) certificate. Fix the cause, then "
                "renew again to return to its normal profile.";
        } else {
            a.body = p.empty() ? "The last renewal failed without a recorded reason - see "
                                 "Activity. Fix the cause, then renew again."
                               : p + "Fix the cause, then renew again.";
        }
        return a;
    }
    if (f.latest_status == "failed") {
        blockers.clear();
        return card("Renewal failed", "Failed", "danger", "Retry", RowActionKind::Drawer,
                    f.latest_error_message
                        ? "Last renewal failed:\n\n" + *f.latest_error_message +
                              "\n\nClick Retry to start a fresh certificate request."
                        : "Last renewal failed. Click Retry to start a fresh certificate request.");
    }
    if (f.action_needed)
        return card("Action needed", "Action needed", "warning", "Review Action",
                    RowActionKind::Drawer, action_needed_body(f.action_needed_detail));
    if (f.has_active_renewal)
        return card("Monitor renewal progress", "In progress", "active", "Monitor Progress",
                    RowActionKind::Renewals,
                    "A renewal is already in flight for this service. Let that workflow finish "
                    "before taking another action.");
    if (f.proof_state == "stale")
        return card("Proof out of date", "Stale", "warning", "Details", RowActionKind::Drawer,
                    "No active Vesko has served or scanned this endpoint recently, so its last "
                    "observation no longer describes it. Probe it from the Ostrel, or enroll a "
                    "Vesko that can reach it.");
    if (f.fleet_state == "fleet_unmanaged") {
        if (f.vesko_enrolled)
            return card("Adopt this endpoint", "Vesko connected", "ready", "Adopt",
                        RowActionKind::Adopt,
                        "Vesko is connected and reporting. Choose a renewal profile to restore "
                        "lifecycle management.");
        return card("Promote to managed", "Not managed yet", "blocked", "Promote",
                    RowActionKind::Adopt,
                    "This endpoint is tracked but not yet managed. Promote it to start lifecycle "
                    "management.");
    }
    if (f.proof_state == "served_observed" && f.serving_divergence == "diverged") {
        blockers.emplace_back(
            "This endpoint is serving a different certificate from the one Korvane installed on "
            "it.");
        return card("Not serving installed cert", "Not serving", "warning", "Open Vesko",
                    RowActionKind::VeskoOps,
                    "The certificate this endpoint presents is not the one Korvane installed. "
                    "Usually the service was not reloaded after the renewal, or another vhost is "
                    "answering for this hostname. Probe or scan the certificate to refresh the "
                    "evidence, then check the serving configuration on the host.");
    }
    if (f.proof_state == "served_observed" && f.serving_divergence == "not_served") {
        blockers.emplace_back(
            "The certificate Korvane installed is on disk, but nothing is answering with it on "
            "this endpoint.");
        return card("Installed, not served", "Not serving", "warning", "Open Vesko",
                    RowActionKind::VeskoOps,
                    "The renewed certificate is present on the Vesko host but the endpoint is not "
                    "presenting it. The remedy is on the box: check that the web server reloaded, "
                    "and that the vhost or listener for this hostname reads the path the "
                    "certificate was written to.");
    }
    if (!f.delivery_mode)
        return card(f.vesko_enrolled ? "Complete delivery policy" : "No Vesko serves this endpoint",
                    f.vesko_enrolled ? "Delivery gap" : "No Vesko", "warning", "Review",
                    RowActionKind::Demote,
                    delivery_blocker_message(f.vesko_enrolled, f.vesko_name));
    if (!f.issuance_path)
        return card("Complete issuance policy", "Policy gap", "warning", "Review",
                    RowActionKind::Drawer,
                    "No issuance path is configured for this service. Assign a renewal profile "
                    "(or correct the current one) in Settings - it defines how certificates are "
                    "issued - before relying on managed renewal.");
    if (vesko_local && !reachable)
        return card("Restore Vesko before renewal", "Vesko blocked", "blocked", "Open Vesko",
                    RowActionKind::VeskoOps,
                    "Renewal is paused - Vesko is offline. Reconnect Vesko to resume automatic "
                    "certificate delivery and TLS hardening.");
    if (f.fleet_state == "fleet_degraded" || f.agent_status == "unhealthy")
        return card("Resolve service health before renewal", "Service degraded", "warning",
                    "Review Blocker", RowActionKind::Drawer,
                    "This service is currently degraded. Stabilize service and agent health "
                    "before queuing another lifecycle action.");
    if (expiry_class.empty()) {
        blockers.emplace_back("No certificate expiry is currently recorded for this service.");
        return card("Confirm certificate context", "Needs certificate data", "warning",
                    "Review Blocker", RowActionKind::Drawer,
                    "Korvane cannot place this service on a renewal timeline because no "
                    "certificate expiry date is recorded. Confirm certificate discovery/linkage "
                    "before relying on automation.");
    }
    if (expiry_class == "expired" || expiry_class == "warning" || expiry_class == "critical") {
        if (f.has_recent_install) {
            blockers.emplace_back(
                "A certificate was successfully renewed and installed to disk within the last 7 "
                "days, but the endpoint is still serving the previous certificate.");
            return card("Certificate deployed but not served", "Deploy mismatch", "warning",
                        "Scan Now", RowActionKind::Scan,
                        "The renewal succeeded and the new certificate was installed on the Vesko "
                        "host, but the web server is still presenting the old certificate. Check "
                        "that your deploy hook copies the cert to the correct path and reloads "
                        "the service (e.g. nginx, Apache).");
        }
        if (!f.has_renewal_profile) {
            blockers.emplace_back(
                "No renewal profile is assigned. Assign a profile in Settings to configure ACME "
                "credentials before renewing.");
            return card("Assign a renewal profile first", "Needs profile", "warning",
                        "Assign Profile", RowActionKind::Drawer,
                        "This service needs renewal but has no renewal profile assigned. A "
                        "profile defines the ACME account, environment, and issuance settings "
                        "needed to issue a certificate.");
        }
        if (f.proof_state == "candidate") {
            blockers.emplace_back(
                "This service has never been observed actually serving a certificate - only "
                "name/candidate evidence exists.");
            return card("Confirm this service is actually serving", "Unproven", "warning",
                        "Check current cert", RowActionKind::Scan,
                        "Korvane has not yet observed this endpoint serving a real, validated "
                        "certificate - only name-level evidence exists. Run a check before "
                        "queuing a renewal so ACME issuance isn't started against an endpoint "
                        "that may not be reachable or configured yet.");
        }
        return card("Queue renewal now", "Ready to renew", "ready", "Renew Now",
                    RowActionKind::Renew,
                    "This service is inside the renewal window and the current delivery path is "
                    "viable. Trigger renewal now if you do not want to wait for policy "
                    "execution.");
    }
    if (f.serving_divergence == "pending_recheck")
        return card("Waiting on re-check", "Waiting on re-check", "ready", "Details",
                    RowActionKind::Drawer,
                    "A certificate was installed on this endpoint more recently than anything has "
                    "looked at it, so Korvane is not yet comparing what is served against what "
                    "is installed. This clears on the next probe or scan; Probe Now refreshes it "
                    "immediately.");
    return card("No action required", "Auto-ready", "ready", "View History",
                RowActionKind::Renewals,
                "The renewal path is healthy and this service is outside the renewal window.");
}

}  // namespace

std::string delivery_blocker_message(bool vesko_enrolled, const std::optional<std::string>& name) {
    if (vesko_enrolled)
        return "Korvane doesn't yet know how to install a renewed certificate on " +
               name.value_or("the enrolled Vesko") +
               " for this endpoint - where the certificate file goes and what reloads the "
               "service. Assign a renewal profile that configures delivery, or switch this "
               "endpoint to a renewal lane where you install certificates yourself.";
    return "No Vesko serves this endpoint, so a renewed certificate would have nowhere to go. "
           "Enroll a Vesko on the machine that serves it, or use a renewal lane where you install "
           "certificates yourself.";
}

ManageDetailAction derive_manage_detail_action(const DetailFacts& f, core::TimePoint now) {
    std::optional<std::string_view> not_after;
    if (f.cert_not_after) not_after = *f.cert_not_after;
    const auto expiry = time::expiry_display(not_after, now);
    const std::string_view expiry_class = expiry.css_class;
    const bool vesko_local = f.delivery_mode && *f.delivery_mode == "vesko_local";
    const bool reachable =
        f.vesko_enrolled && (f.agent_status == "connected" || f.agent_status == "healthy");

    std::vector<std::string> blockers;
    if (!f.issuance_path)
        blockers.emplace_back(
            "No issuance path is configured - assign a renewal profile that defines one.");
    if (!f.delivery_mode)
        blockers.push_back(delivery_blocker_message(f.vesko_enrolled, f.vesko_name));
    if (vesko_local && !f.vesko_enrolled)
        blockers.emplace_back("Vesko is not enrolled for this service.");
    else if (vesko_local && !reachable)
        blockers.emplace_back("Vesko is enrolled but not healthy.");
    if (f.fleet_state == "fleet_degraded")
        blockers.emplace_back("Fleet health is degraded for this service.");
    if (command_failed(f.last_command_status))
        blockers.emplace_back("The last command dispatched to this service failed.");
    if (f.agent_status == "unhealthy")
        blockers.emplace_back("Vesko reports unhealthy agent status.");

    auto a = choose(f, blockers, expiry_class, vesko_local, reachable);
    a.blockers = std::move(blockers);
    return a;
}

}  // namespace manage_domain::detail
