/*
 * Turns facts already gathered about an agent or an endpoint into lists of the changes and buttons
 * a drawer shows. Nothing is read or kept between calls, so the answer depends on the arguments
 * alone. The drawer's card goes through detail_actions, which leans on row_action_for_kind for the
 * kinds that need a single button. The longer list comes from detail_offers, which tests the facts
 * one after another and appends as it goes, so the order of the statements is the order of the
 * offers. Autopilot and the revoke wording have their own helpers because their rules are longer
 * than one condition.
 */
#include "api/ui/manage/offers.hpp"

#include "api/ui/manage/rows.hpp"
#include "core/text.hpp"
#include "db/inventory/hostname_records.hpp"

namespace api::ui::manage {

namespace ma = dto::manage_action;
namespace mo = dto::mutation_offer;
using dto::MutationGlyph;
using dto::MutationSection;

// The rename pair is taken by value because its two strings are moved into the form, first and
// second in that order.
std::vector<dto::MutationOffer> vesko_ops_offers(
    bool agent_found, const std::optional<std::string>& agent_status,
    std::optional<std::pair<std::string, std::string>> rename) {
    const auto mutate = [](dto::ManageAction action, std::string label, MutationGlyph glyph) {
        return dto::MutationOffer(
            mo::Mutate{std::move(action), std::move(label), MutationSection::management, glyph});
    };
    std::vector<dto::MutationOffer> out;
    // Exactly one of these two is offered, so the list is never empty.
    if (agent_found)
        out.push_back(mutate(ma::ReenrollVesko{}, "Re-enroll", MutationGlyph::radar));
    else
        out.push_back(mutate(ma::DeployVesko{}, "Deploy Vesko", MutationGlyph::plus));
    // Any other status, or none at all, gives neither offer: an absent optional equals no string.
    if (agent_status == "suspended")
        out.push_back(mutate(ma::EnableVesko{}, "Enable Vesko", MutationGlyph::plus));
    else if (agent_status == "active")
        out.push_back(mutate(ma::DisableVesko{}, "Disable Vesko", MutationGlyph::minus));
    if (rename)
        out.push_back(dto::MutationOffer(mo::Form{
            dto::form_kind::RenameVesko{std::move(rename->first), std::move(rename->second)},
            "Rename Vesko", MutationSection::management, MutationGlyph::edit}));
    return out;
}

std::vector<dto::RowAction> detail_actions(const manage_domain::detail::ManageDetailAction& card,
                                           const std::optional<std::string>& profile_id) {
    using manage_domain::row_state::RowActionKind;
    namespace ra = dto::row_action;
    // Other kinds map to one button each. MarkVerified is handled here because it can need two,
    // and row_action_for_kind returns only one.
    if (card.primary_action_kind != RowActionKind::MarkVerified)
        return {row_action_for_kind(card.primary_action_kind, card.primary_action_label,
                                    card.renewal_id, profile_id)};
    std::vector<dto::RowAction> out;
    // Without a renewal id there is nothing to verify against, so "Review Activity" then stands
    // alone.
    if (card.renewal_id)
        out.emplace_back(ra::Mutate{ma::VerifyFailedRenewal{*card.renewal_id}, "Mark Verified"});
    out.emplace_back(ra::Navigate{dto::NavTarget::activity, "Review Activity"});
    return out;
}

namespace {

// An absent choice and the three placeholder values count as not made; any other text counts as
// made.
bool checklist_choice_made(const std::optional<std::string>& choice) {
    return choice && *choice != "unchosen" && *choice != "undecided" && *choice != "break_glass";
}

// Builds a label that tells several certificates of one endpoint apart. Subject "a.example",
// issuer "Test CA" and expiry "2030-01-31T00:00:00Z" give "Revoke the a.example certificate issued
// by Test CA, expiring 2030-01-31". A blank subject becomes "the certificate", and a blank issuer
// drops the "issued by" part.
std::string revoke_label(const dto::CertificateRef& c) {
    const auto subject = core::trim(c.subject);
    const std::string name =
        subject.empty() ? "the certificate" : "the " + subject + " certificate";
    // The first ten characters are the date part of a timestamp; a shorter or empty text is taken
    // as it is, since substr from 0 cannot throw.
    const std::string date = c.not_after.substr(0, 10);
    const auto issuer = core::trim(c.issuer);
    if (issuer.empty()) return "Revoke " + name + " expiring " + date;
    return "Revoke " + name + " issued by " + issuer + ", expiring " + date;
}

// Row 9: Autopilot on or off, or neither.
std::optional<bool> autopilot_offer(const OfferFacts& f, bool wildcard) {
    using db::hostname_records::FleetState;
    // An unknown state is kept as "no state" and not refused, because the two branches below treat
    // it differently.
    const auto state = db::hostname_records::FleetStates::parse(f.fleet_state);
    bool eligible = false;
    // Switching off is allowed more widely than switching on. With Autopilot on, an unknown state
    // still passes and only degraded and break_glass block it. With Autopilot off, the state must
    // be one of three known ones, the agent healthy and a renewal policy set.
    if (f.autopilot_enabled)
        eligible = !state || (*state != FleetState::degraded && *state != FleetState::break_glass);
    else
        eligible = state &&
                   (*state == FleetState::unmanaged || *state == FleetState::managed ||
                    *state == FleetState::autopilot) &&
                   f.agent_status == "healthy" && f.renewal_policy_set;
    if (!eligible) return std::nullopt;
    if (f.filter_category == dto::FilterCategory::adopting ||
        f.filter_category == dto::FilterCategory::covered)
        return std::nullopt;
    // This test and the next block the offer in both directions, so they come before the on/off
    // decision.
    if (f.effective_proof_state == "candidate") return std::nullopt;
    if (f.checklist_delivery_mode == "manual") return std::nullopt;
    // False means "offer to disable", while nullopt means no offer. This comes before the wildcard
    // and local_dns tests so that they hold back only enabling; an endpoint already on Autopilot
    // can still be taken off it.
    if (f.autopilot_enabled) return false;
    if (wildcard || f.wildcard_group_member || f.profile_issuance_path == "local_dns")
        return std::nullopt;
    return true;
}

}  // namespace

// Apart from the else-if pairs the conditions are independent, so a new offer can be added without
// touching the others, but its place in the code decides its place in the list.
std::vector<dto::MutationOffer> detail_offers(const OfferFacts& f) {
    using manage_domain::row_state::RowActionKind;
    std::vector<dto::MutationOffer> out;
    const auto mutate = [&](dto::ManageAction action, std::string label, MutationSection section,
                            MutationGlyph glyph) {
        out.emplace_back(mo::Mutate{std::move(action), std::move(label), section, glyph});
    };
    const auto form = [&](dto::FormKind kind, std::string label, MutationSection section,
                          MutationGlyph glyph) {
        out.emplace_back(mo::Form{std::move(kind), std::move(label), section, glyph});
    };
    namespace fk = dto::form_kind;
    const bool wildcard = f.hostname.starts_with("*.");
    const auto L = MutationSection::lifecycle;

    // A candidate normally cannot be renewed, but one whose first issuance failed can, so that it
    // may be tried again. A running renewal or a suspended Vesko rules it out in either case.
    if ((f.effective_proof_state != "candidate" || f.failed_first_issuance) && !f.renewing &&
        !f.vesko_suspended)
        mutate(ma::Renew{false}, "Renew Now", L, MutationGlyph::refresh);
    if (f.is_san_member && !f.excluded_from_renewal && f.fleet_state != "fleet_unmanaged")
        mutate(ma::RemoveFromCertificate{}, "Remove from certificate", L, MutationGlyph::minus);
    // Both checklist answers must be real choices; one left at "undecided" is enough to withhold
    // the form.
    if (f.fleet_state == "fleet_break_glass" && !f.renewing && !f.vesko_suspended &&
        checklist_choice_made(f.checklist_issuance_path) &&
        checklist_choice_made(f.checklist_delivery_mode))
        form(fk::EmergencyRenew{}, "Emergency Renew", L, MutationGlyph::alert);
    if (f.adoptable_key_path)
        mutate(ma::AdoptKey{}, "Adopt key from " + *f.adoptable_key_path, L, MutationGlyph::key);
    if (!wildcard && f.local_scanner_available)
        mutate(ma::ProbeNow{}, "Probe Now (external)", MutationSection::scan,
               MutationGlyph::search);
    // When the card's primary action is itself a scan, its label is reused so that both places
    // name the action alike.
    if (!wildcard && f.vesko_connected)
        mutate(ma::ScanNow{},
               f.primary_action_kind == RowActionKind::Scan ? f.primary_action_label : "Scan Now",
               MutationSection::scan, MutationGlyph::search);
    // Only these two states give an offer; in any other, such as "fleet_break_glass", neither
    // appears.
    if (f.fleet_state == "fleet_managed")
        mutate(ma::Demote{}, "Stop managing this endpoint", MutationSection::management,
               MutationGlyph::minus);
    else if (f.fleet_state == "fleet_unmanaged")
        form(fk::Adopt{f.renewal_profile_id}, "Promote", MutationSection::management,
             MutationGlyph::plus);
    if (!f.held_by_vesko)
        form(fk::Delete{f.hostname}, "Delete this endpoint", MutationSection::management,
             MutationGlyph::trash);
    // The condition asks whether there is an answer, not whether it is true: an optional holding
    // false still enters and becomes "Disable Autopilot".
    if (const auto on = autopilot_offer(f, wildcard))
        mutate(ma::Autopilot{*on}, *on ? "Enable Autopilot" : "Disable Autopilot", L,
               MutationGlyph::toggle);
    if (f.fleet_state != "fleet_unmanaged")
        form(fk::Policy{f.renewal_profile_id},
             f.renewal_profile_id ? "Change renewal policy" : "Assign a renewal profile", L,
             MutationGlyph::swap);
    // One form per certificate that can still be revoked, each carrying its own id, so an endpoint
    // may show several.
    for (const auto& c : f.certificates)
        if (!c.revoked && c.revocable)
            form(fk::Revoke{c.id}, revoke_label(c), L, MutationGlyph::ban);
    if (f.vesko_id && f.serving_count == 1)
        form(fk::VerifyGrace{f.verify_grace_seconds}, "Set verification grace period", L,
             MutationGlyph::clock);
    // A present but empty host list yields no "Remove" offers yet still offers to attach a host;
    // an absent list yields neither.
    if (f.wildcard_hosts && wildcard) {
        for (const auto& h : *f.wildcard_hosts)
            mutate(ma::WildcardRemoveHost{h.asset_id}, "Remove " + h.hostname,
                   MutationSection::management, MutationGlyph::minus);
        // The wildcard test guarantees the leading "*.", so cutting two characters is in range:
        // "*.example.com" becomes "example.com".
        form(fk::WildcardAddHost{f.hostname.substr(2)}, "Attach a host to this wildcard",
             MutationSection::management, MutationGlyph::plus);
    }
    // Cannot appear together with "Renew Now", which requires that no renewal is running.
    if (f.renewing && f.renewal_id)
        mutate(ma::CancelRenewal{*f.renewal_id}, "Cancel renewal", L, MutationGlyph::cross);
    if (f.retry_verification && f.renewal_id)
        mutate(ma::RetryVerification{*f.renewal_id}, "Retry Verification", L,
               MutationGlyph::refresh);
    // At most one of these two appears, and both need the renewal id they act on.
    if (f.primary_action_kind == RowActionKind::DnsVerify && f.renewal_id)
        mutate(ma::DnsVerify{*f.renewal_id}, f.primary_action_label, L, MutationGlyph::check);
    else if (f.primary_action_kind == RowActionKind::MarkVerified && f.renewal_id)
        mutate(ma::VerifyFailedRenewal{*f.renewal_id}, "Mark Verified", L, MutationGlyph::check);
    return out;
}

}  // namespace api::ui::manage
