/*
 * Turns the facts known about one endpoint into a single action card: a title, a readiness label
 * and class, one button, a body text and a list of blockers. derive_manage_detail_action works out
 * expiry and reachability, collects the blockers that follow directly from the facts, and then
 * calls choose, an ordered chain of tests in which the first match supplies the card. choose may
 * clear or extend the blocker list, which is why the list is attached to the card only after it
 * returns. wildcard_detail_action runs on a finished card and overwrites its wording and button
 * from the row state. Nothing is kept between calls, and the current time comes in as a parameter.
 */
#include "manage_domain/detail.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "manage_domain/renewal.hpp"
#include "manage_domain/time.hpp"

namespace manage_domain::detail {

namespace {

using row_state::RowActionKind;

// Fills only the fields that every card has. renewal_id, dns_txt_records and blockers keep their
// defaults, so a caller that needs them sets them on the returned value.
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

// Only the part before the first colon counts, so "deploy_failed:exit 1" is a failure while
// "done:hook_failed" is not. A missing status is not a failure.
bool command_failed(const std::optional<std::string>& status) {
    if (!status) return false;
    // Without a colon, find returns npos and substr then keeps the whole string, so a bare
    // "deploy_failed" is judged the same way.
    const std::string_view head = std::string_view(*status).substr(0, status->find(':'));
    return head.ends_with("_failed");
}

// A missing detail becomes an empty view, which matches none of the codes and ends at the general
// text at the bottom, as an unknown code does.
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

// The result is placed right after "Rolled back by ", so each phrase has to read as the one who
// did it. Missing and unknown sources share one phrase, which keeps raw codes off the card.
std::string rollback_source_words(const std::optional<std::string>& source) {
    const std::string_view s = source ? std::string_view(*source) : std::string_view();
    if (s == "vesko_validation") return "Vesko validation";
    if (s == "ostrel_verification") return "Ostrel verification";
    if (s == "operator_cli") return "Operator";
    if (s == "ws_ack") return "the Vesko";
    return "an unrecorded source";
}

// Completes the sentence after "Rolled back by X: ", hence the lower-case start and no full stop.
// Unlike the source, an unknown reason is shown as stored, so text written by hand or a new code
// still reaches the operator.
std::string rollback_reason_words(const std::optional<std::string>& reason) {
    if (!reason) return "unknown";
    if (*reason == "served_wrong")
        return "after install the endpoint served a different certificate than the one deployed";
    if (*reason == "deploy_hook_failed")
        return "the deploy hook on the Vesko failed, so the new certificate was never put into "
               "service";
    if (*reason == "reload_ineffective")
        return "the service reloaded but kept serving the previous certificate";
    return *reason;
}

// A status that does not parse counts as not failed, so failure_card then skips its retry branch
// for that row.
bool ended_in_failure(const db::renewals::RenewalRow& r) {
    using db::renewals::RenewalStatus;
    const auto s = db::renewals::RenewalStatuses::parse(r.status);
    return s && (*s == RenewalStatus::rolled_back || *s == RenewalStatus::failed ||
                 *s == RenewalStatus::timed_out);
}

// The pointer refers into r.metadata, so it is valid only while the row lives and its metadata is
// unchanged. Null means no metadata, metadata that is not an object, or no such key; a key holding
// JSON null still gives a non-null pointer, so callers test the type themselves.
const nlohmann::json* metadata_member(const db::renewals::RenewalRow& r, const char* key) {
    if (!r.metadata || !r.metadata->is_object()) return nullptr;
    const auto it = r.metadata->find(key);
    return it == r.metadata->end() ? nullptr : &*it;
}

// A missing key and a value of another type both give an empty string, since get<std::string>
// would throw on a non-string.
std::string text_member(const nlohmann::json& v, const char* key) {
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty found list means the check ran and saw nothing. That differs from having no DnsCheck
// for a record, which means no result is known.
struct DnsCheck {
    std::string record, expected;
    std::vector<std::string> found;
};

// The last propagation check as a list; anything that does not read as one
// is no check at all.
std::vector<DnsCheck> last_dns_checks(const db::renewals::RenewalRow& r) {
    // The element type is tested at every level before it is read, so metadata of an unexpected
    // shape yields an empty list instead of a JSON type exception on the card.
    const auto* v = metadata_member(r, "dns_last_check");
    if (!v || !v->is_array()) return {};
    std::vector<DnsCheck> out;
    for (const auto& e : *v) {
        // One malformed entry drops the whole list, including entries already parsed into out. A
        // partial list would make some records look unchecked beside others that were.
        if (!e.is_object()) return {};
        const auto rec = e.find("record"), exp = e.find("expected"), found = e.find("found");
        if (rec == e.end() || !rec->is_string() || exp == e.end() || !exp->is_string()) return {};
        DnsCheck c{rec->get<std::string>(), exp->get<std::string>(), {}};
        // A missing or null found is accepted and leaves the list empty, the same as an explicit
        // empty array. Only a found of another type invalidates the check.
        if (found != e.end() && !found->is_null()) {
            if (!found->is_array()) return {};
            for (const auto& f : *found) {
                if (!f.is_string()) return {};
                c.found.push_back(f.get<std::string>());
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Joins the challenges stored on the renewal with the results of the last check, then picks one of
// two cards: finish the order when there is nothing to publish, or show the TXT records with a
// lead-in about the last attempt.
ManageDetailAction dns_challenge_card(const db::renewals::RenewalRow& r) {
    std::vector<api::ui::dto::DnsTxtRecord> records;
    if (const auto* challenges = metadata_member(r, "dns_challenges");
        challenges && challenges->is_array()) {
        const auto checks = last_dns_checks(r);
        for (const auto& c : *challenges) {
            api::ui::dto::DnsTxtRecord rec;
            if (c.is_object()) {
                rec.name = text_member(c, "txt_record");
                rec.value = text_member(c, "txt_value");
            }
            // Name and value must both match. An order for a domain and its wildcard uses the same
            // _acme-challenge name with two different values, so the name alone would attach the
            // wrong result. A record with no match keeps found unset, which is how the code below
            // tells unchecked from checked.
            for (const auto& check : checks)
                if (check.record == rec.name && check.expected == rec.value) {
                    rec.found = check.found;
                    break;
                }
            records.push_back(std::move(rec));
        }
    }
    ManageDetailAction a;
    // Every entry of the challenges array produced a record, so this branch means that no
    // challenge entries were listed on the renewal.
    if (records.empty()) {
        a = card("Complete renewal", "Ready to complete", "active", "Verify & Complete",
                 RowActionKind::DnsVerify,
                 "No DNS records are required - the CA has already validated every domain on "
                 "this order. Click Verify & Complete to finalize and install the certificate.");
    } else {
        std::string body;
        // The first record that has a check result sets the opening sentence for the whole card.
        // With three records of which only the second was checked, the second one decides.
        const auto first_checked = std::find_if(
            records.begin(), records.end(), [](const auto& rec) { return rec.found.has_value(); });
        if (first_checked != records.end()) {
            // A check result takes precedence over error_message, which is consulted only when no
            // record has been checked. An empty found list selects the "did not find" wording.
            body = first_checked->found->empty()
                       ? "The last check did not find the record yet - normal if you just added "
                         "it. Give propagation a few minutes, then try again.\n\n"
                       : "The last check found a different value at the record below; the value "
                         "shown is what it must hold.\n\n";
        } else if (r.error_message) {
            // The choice rests on the literal words "not found" in the stored error. Rewording
            // that error where it is produced would move the card to the "Previous attempt" text.
            body = r.error_message->find("not found") != std::string::npos
                       ? "DNS record not detected yet - normal if you just added it.\n\n"
                       : "Previous attempt: " + *r.error_message + "\n\n";
        }
        body +=
            "Publish the record(s) below at your DNS provider. The Ostrel re-checks every 30 "
            "seconds and completes the renewal on its own once every authoritative nameserver "
            "serves them - Verify & Complete just checks right now.";
        a = card("Add DNS TXT record", "Awaiting DNS", "warning", "Verify & Complete",
                 RowActionKind::DnsVerify, std::move(body));
        // Moved last because first_checked points into records and the body is built from it.
        a.dns_txt_records = std::move(records);
    }
    // Set after both branches, since assigning the result of card replaces the whole object and
    // would wipe an id set earlier.
    a.renewal_id = r.id;
    return a;
}

// "2026-08-22T10:11:12.123456+00:00" reads "2026-08-22 10:11:12".
std::string next_check_time(std::string_view verify_after) {
    // Cutting at the first dot removes the fraction and the offset together. Without a fraction
    // nothing is cut, so "2026-08-22T10:11:12+00:00" reads "2026-08-22 10:11:12+00:00". The time
    // is not converted to another zone.
    std::string t(verify_after.substr(0, verify_after.find('.')));
    std::replace(t.begin(), t.end(), 'T', ' ');
    return t;
}

std::string trimmed(std::string_view s) {
    const auto* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // Both positions are inclusive, hence the + 1: for "  a b " the first is 2 and the last is 4,
    // giving 3 characters, "a b". The early return above guarantees that a last position exists.
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Tries three outcomes in order: retry a first issuance that failed, close a renewal whose
// certificate has since been seen serving, or send the operator to the activity log. The first two
// need a latest renewal, and their cards carry its id for the button to act on.
ManageDetailAction failure_card(const DetailFacts& f, core::TimePoint now) {
    // Holds the summarized error plus a trailing space, or nothing, so that the sentences below
    // can be appended directly in either case.
    std::string p;
    if (f.latest && f.latest->error_message)
        p = renewal::summarize_renewal_error(*f.latest->error_message) + " ";
    if (f.latest && ended_in_failure(*f.latest)) {
        const auto* first = metadata_member(*f.latest, "add_endpoint");
        // The type is tested before get<bool>, which throws on anything but a boolean. A missing
        // flag, false, or a value such as "true" in quotes falls through to the later outcomes.
        if (first && first->is_boolean() && first->get<bool>()) {
            auto a = card("First certificate not issued", "Retry available", "warning",
                          "Retry first issuance", RowActionKind::Renew,
                          p + "Fix the cause, then retry - the same names and renewal profile "
                              "are ordered again.");
            a.renewal_id = f.latest->id;
            return a;
        }
    }
    if (f.latest && f.evidence) {
        const auto& e = *f.evidence;
        // The DER hex form is preferred and upper-cased for display; e.serial is used as it stands
        // when the hex form is missing or empty.
        const std::string serial = e.serial_der_hex && !e.serial_der_hex->empty()
                                       ? core::ascii_upper(*e.serial_der_hex)
                                       : e.serial;
        // "However" is used only when an error summary comes first, because the sentence then
        // contrasts the recorded failure with what the scan saw.
        auto a =
            card("Review failure before retrying", "Operator intervention", "blocked",
                 "Mark Verified", RowActionKind::MarkVerified,
                 p + (p.empty() ? "The endpoint now serves" : "However, the endpoint now serves") +
                     " the certificate this renewal issued - serial " + serial + ", seen by " +
                     e.vantage + " scan " + time::time_ago(e.scanned_at, now) +
                     ". Mark Verified closes this renewal without a new certificate order.");
        a.renewal_id = f.latest->id;
        return a;
    }
    auto a = card("Renewal failed", "Operator intervention", "blocked", "Review Activity",
                  RowActionKind::Activity, "");
    // choose calls this function for a failed renewal or for the break-glass state, so without a
    // failed renewal the endpoint must be on break-glass. When both hold, the failure text is
    // shown, since it can name the cause.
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

// Which card applies, before the blockers found up front are attached.
ManageDetailAction choose(const DetailFacts& f, std::vector<std::string>& blockers,
                          std::string_view expiry_class, bool vesko_local, bool reachable,
                          core::TimePoint now) {
    // The order of the tests from here down is the priority of the cards: each match returns, so
    // moving a test changes what operators see when several conditions hold. A rollback comes
    // first, so it is shown even if a failure flag or an active renewal is also set.
    if (f.latest && f.latest->status == "rolled_back")
        return card("Certificate rolled back", "Rolled back", "warning", "Review Activity",
                    RowActionKind::Activity,
                    "Rolled back by " + rollback_source_words(f.latest->rollback_source) + ": " +
                        rollback_reason_words(f.latest->rollback_reason) +
                        ". The previous certificate is still in service. Fix the cause and renew "
                        "again.");
    // A missing score does not count as 0. Unmanaged endpoints are left out so that they can still
    // reach the adopt and promote cards further down.
    if (f.score && *f.score == 0 && f.fleet_state != "fleet_unmanaged")
        return card(
            "Review mismatch", "Mismatch", "danger", "Review Mismatch", RowActionKind::Drawer,
            "This endpoint's Korvane Score is 0: the certificate it serves does not match "
            "this hostname, or is revoked - so what is being served is not the "
            "certificate Korvane manages here. Check the server block on " +
                f.vesko_name.value_or("the Vesko") + " and the served certificate under Findings.");
    if (f.has_failed_renewal || f.fleet_state == "fleet_break_glass") return failure_card(f, now);
    // Reached only when has_failed_renewal is not set, since the line above has already returned
    // for that case. The full error text is quoted here, where failure_card shows a summary.
    if (f.latest && f.latest->status == "failed") {
        // Drops the blockers the caller collected, so the retry card is shown without any.
        blockers.clear();
        auto a = card("Renewal failed", "Failed", "danger", "Retry", RowActionKind::Drawer,
                      f.latest->error_message
                          ? "Last renewal failed:\n\n" + *f.latest->error_message +
                                "\n\nClick Retry to start a fresh certificate request."
                          : "Last renewal failed. Click Retry to start a fresh certificate "
                            "request.");
        a.renewal_id = f.latest->id;
        return a;
    }
    // Placed before the active renewal test, so a renewal that is in flight but needs the operator
    // shows this card and not the progress one.
    if (f.action_needed)
        return card("Action needed", "Action needed", "warning", "Review Action",
                    RowActionKind::Drawer, action_needed_body(f.action_needed_detail));
    if (f.has_active_renewal) {
        if (f.latest && f.latest->status_detail == "dns_challenge_pending") {
            // Publishing the records is the one step to take here, so the blockers gathered up
            // front are removed from this card as well.
            blockers.clear();
            return dns_challenge_card(*f.latest);
        }
        // An error made only of whitespace counts as none, and at least one attempt must have been
        // made; otherwise the general progress card is used. The text names the coming attempt:
        // with attempt_count 2 it says "attempt 3".
        if (f.deployment && f.deployment->last_error &&
            !trimmed(*f.deployment->last_error).empty() && f.deployment->attempt_count >= 1)
            return card(
                "Installed - waiting for a scan to confirm", "Awaiting confirmation", "warning",
                "Scan Now", RowActionKind::Scan,
                "The certificate is installed. The last check failed: " +
                    renewal::summarize_verification_error(trimmed(*f.deployment->last_error)) +
                    " Next check (attempt " + std::to_string(f.deployment->attempt_count + 1) +
                    ") at " + next_check_time(f.deployment->verify_after) +
                    ". A scan now would confirm it straight away.");
        return card("Monitor renewal progress", "In progress", "active", "Monitor Progress",
                    RowActionKind::Renewals,
                    "A renewal is already in flight for this service. Let that workflow finish "
                    "before taking another action.");
    }
    // Comes before the serving and expiry tests because those draw conclusions from the last
    // observation, which is out of date here.
    if (f.proof_state == "stale")
        return card("Proof out of date", "Stale", "warning", "Details", RowActionKind::Drawer,
                    "No active Vesko has served or scanned this endpoint recently, so its last "
                    "observation no longer describes it. Probe it from the Ostrel, or enroll a "
                    "Vesko that can reach it.");
    // Both paths return, so none of the tests below has to deal with an unmanaged endpoint.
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
    // The divergence is acted on only when the endpoint has really been observed serving. The
    // blocker is appended after those the caller collected, so the card lists both kinds.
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
    // Differs from the case above in the remedy: there another certificate answers, here none
    // does, so the text points at the listener and its configured path.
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
    // No blocker is added in this test or the next three, because derive_manage_detail_action has
    // already added one for each of these conditions. If both policies are missing, the delivery
    // card wins while the blocker list names both gaps.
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
    // Applies only to vesko_local delivery. It covers a Vesko that is not enrolled as well as one
    // whose status is neither connected nor healthy; other delivery modes do not depend on it.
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
    // EdgeStale and Mismatch are the vantage results that select a card. ExternalNotCurrent and
    // InternalNotCurrent only add a blocker in derive_manage_detail_action and let the chain
    // continue.
    if (std::holds_alternative<db::vantage::EdgeStale>(f.vantage)) {
        blockers.emplace_back(
            "The external edge and the internal (Vesko) view disagree on the served "
            "certificate.");
        return card("Edge is serving a stale certificate", "Edge stale", "warning", "Scan Now",
                    RowActionKind::Scan,
                    "Korvane observed two different certificates for this service depending on "
                    "vantage point: the internal (Vesko) side has already moved to a newer "
                    "certificate, but the externally-served edge has not picked it up yet. This "
                    "is a delivery/reload problem, not a renewal problem - check the deploy path "
                    "and reload the service.");
    }
    if (std::holds_alternative<db::vantage::Mismatch>(f.vantage)) {
        blockers.emplace_back(
            "The external and internal vantage observe different certificates, not explained by "
            "delivery lag.");
        return card(
            "External and internal views disagree", "Vantage mismatch", "warning", "Scan Now",
            RowActionKind::Scan,
            "Korvane currently observes different certificates for this service from the "
            "external (Ostrel) and internal (Vesko) vantage points, and the evidence does not "
            "establish the delivery-lag pattern (internal side holding the newer certificate). "
            "Possible causes: split-horizon DNS answering with a different backend, the Vesko "
            "watching a different vhost or listener than the public edge, interception in the "
            "external path, or missing certificate-era data on the external observation. Compare "
            "the two certificates in Certificate Context before acting.");
    }
    // Must stay ahead of the class comparison below: an empty class matches none of the three
    // names, and the service would otherwise end up as "No action required".
    if (expiry_class.empty()) {
        blockers.emplace_back("No certificate expiry is currently recorded for this service.");
        return card("Confirm certificate context", "Needs certificate data", "warning",
                    "Review Blocker", RowActionKind::Drawer,
                    "Korvane cannot place this service on a renewal timeline because no "
                    "certificate expiry date is recorded. Confirm certificate discovery/linkage "
                    "before relying on automation.");
    }
    // These three classes make up the renewal window. Inside it, the tests run from reasons not to
    // order a certificate down to "Renew Now", which is offered only when none of them applies.
    if (expiry_class == "expired" || expiry_class == "warning" || expiry_class == "critical") {
        // Tested first so that a renewal that already succeeded leads to the deploy hook and a
        // scan, and not to another order for a certificate that is already on disk.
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
        // An endpoint known only by name is checked first, so an ACME order is not spent on a host
        // that may not answer.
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
    // Reached only outside the renewal window. A service that is expired or close to it gets one
    // of the cards above even while a re-check is pending.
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

// Used both as a blocker and as the body of the delivery card, so one wording serves both places.
// The name is read only when a Vesko is enrolled.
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

// The one entry point that builds a card from the facts. It gathers blockers first and picks the
// card second, because some cards discard the gathered list and others add to it.
ManageDetailAction derive_manage_detail_action(const DetailFacts& f, core::TimePoint now) {
    // Holds a view into f and not a copy; it stays unset when no expiry is recorded.
    std::optional<std::string_view> not_after;
    if (f.cert_not_after) not_after = *f.cert_not_after;
    const auto expiry = time::expiry_display(not_after, now);
    // expiry is kept as a named local for the whole function, so this view remains valid while
    // choose reads it.
    const std::string_view expiry_class = expiry.css_class;
    const bool vesko_local = f.delivery_mode && *f.delivery_mode == "vesko_local";
    // Needs both enrollment and a good status, so a leftover "connected" on an endpoint without an
    // enrolled Vesko does not count as reachable.
    const bool reachable =
        f.vesko_enrolled && (f.agent_status == "connected" || f.agent_status == "healthy");

    // Blockers appear on the card in the order they are pushed, with the policy gaps first.
    std::vector<std::string> blockers;
    if (!f.issuance_path)
        blockers.emplace_back(
            "No issuance path is configured - assign a renewal profile that defines one.");
    if (!f.delivery_mode)
        blockers.push_back(delivery_blocker_message(f.vesko_enrolled, f.vesko_name));
    // At most one of these two is added. For vesko_local with an enrolled Vesko reporting
    // "unhealthy", the second applies, and the agent status test further down adds its own line
    // too.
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
    // The wording depends on two facts: whether an external scan time exists and whether
    // verification is pending. With both, the old scan is explained as dating from before the
    // install; with neither, the endpoint is described as not yet observed from outside. Exactly
    // one of the four texts is added.
    if (const auto* one = std::get_if<db::vantage::ExternalNotCurrent>(&f.vantage)) {
        const auto& t = one->external_scanned_at;
        const std::string waiting =
            "Waiting on the Ostrel's post-install check - the certificate was installed and the "
            "Ostrel re-probes this endpoint shortly to confirm it is being served.";
        if (t && f.verification_pending)
            blockers.push_back(waiting + " Last external observation " + *t +
                               ", from before the install.");
        else if (t)
            blockers.push_back("No current external vantage - last external observation " + *t +
                               ". External posture is unverified until the Ostrel can probe this "
                               "endpoint.");
        else if (f.verification_pending)
            blockers.push_back(waiting);
        else
            blockers.emplace_back(
                "This endpoint has never been externally observed - external posture is "
                "unverified until the Ostrel can probe it.");
    }
    // A variant holds one alternative at a time, so this blocker and the external one above cannot
    // appear together.
    if (const auto* recheck = std::get_if<db::vantage::InternalNotCurrent>(&f.vantage))
        blockers.push_back(
            "Waiting on the Vesko's next scan - the external view already shows a newer "
            "certificate than the last internal scan (" +
            recheck->member_scanned_at +
            ") could have seen, so the two views are not yet comparable.");

    // blockers is passed by reference and may be changed, so moving it into the card has to wait
    // until this call has returned.
    auto a = choose(f, blockers, expiry_class, vesko_local, reachable, now);
    a.blockers = std::move(blockers);
    return a;
}

// Takes the derived card by value and rewrites its title, button, body and readiness. Blockers,
// renewal_id and DNS records pass through as they were derived.
ManageDetailAction wildcard_detail_action(const row_state::ManageRowState& state,
                                          ManageDetailAction derived) {
    derived.title = std::string(state.state_label);
    derived.primary_action_label = std::string(state.row_action_label);
    derived.primary_action_kind = state.row_action_kind;
    // The title and button come from the row state, while the body and readiness follow its
    // category. Any category other than the two named here gets the "Ready" text, so a new
    // category that needs attention requires its own branch.
    if (state.filter_category == "attention") {
        derived.body =
            "This certificate is due for renewal. Renew Now orders the wildcard; every host under "
            "it receives the new certificate.";
        derived.readiness_label = "Renewal due";
        derived.readiness_class = "warning";
    } else if (state.filter_category == "not_serving") {
        derived.body =
            "No host is presenting this certificate yet. Attach a host that serves it, or install "
            "it on a host under this zone - the next scan lists it here.";
        derived.readiness_label = "Waiting for a host";
        derived.readiness_class = "warning";
    } else {
        derived.body =
            "The hosts under this certificate are serving it. Renewal happens on the certificate; "
            "the hosts refresh with it.";
        derived.readiness_label = "Ready";
        derived.readiness_class = "ready";
    }
    return derived;
}

}  // namespace manage_domain::detail
