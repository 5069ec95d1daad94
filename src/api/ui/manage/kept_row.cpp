/*
 * Packs a service row into one character buffer with bit flags, and unpacks it again. The
 * constructor appends each text in the order of the Slot enum and notes where it ends, so a slot
 * starts where the one before it ends; fill() and the accessors read through the same offsets.
 * Whether an optional text is present is a bit of its own, so an absent text and an empty one stay
 * apart. The renewal group's fields lie outside the buffer behind a shared pointer, which lets
 * them be replaced without packing the row again.
 */
#include "api/ui/manage/kept_row.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace api::ui::manage {

namespace {

using Row = db::inventory::ManageServiceRow;

// The length goes before each item, so an item may hold any byte and an empty one still counts:
// {"ab", "c"} takes 4 + 2 + 4 + 1 = 11 bytes. The length is in the machine's own byte order, which
// get_list reads back in the same process.
void put_list(std::string& out, const std::vector<std::string>& items) {
    for (const auto& item : items) {
        const auto n = static_cast<std::uint32_t>(item.size());
        char len[sizeof n];
        std::memcpy(len, &n, sizeof n);
        out.append(len, sizeof n);
        out.append(item);
    }
}

// Takes exactly what put_list wrote, since the lengths are used as they stand. Strings already in
// `out` are assigned over rather than made anew, so a row filled repeatedly keeps their room.
void get_list(std::string_view in, std::vector<std::string>& out) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < in.size(); ++count) {
        std::uint32_t n = 0;
        // Copied rather than read through a pointer: after texts of arbitrary length the four
        // bytes may lie at an unaligned address.
        std::memcpy(&n, in.data() + at, sizeof n);
        at += sizeof n;
        if (count < out.size())
            out[count].assign(in.substr(at, n));
        else
            out.emplace_back(in.substr(at, n));
        at += n;
    }
    // Drops the items left from a longer list filled before; an empty slot leaves no items.
    out.resize(count);
}

bool any_group_field(const Row& r) {
    return db::inventory::group_state_fields_of(r) != db::inventory::GroupStateFields{};
}

}  // namespace

KeptRow::KeptRow(const Row& r) {
    std::string buf;
    buf.reserve(256);
    // Offsets are 32 bits and count from the buffer's start, so the total is checked before it is
    // narrowed.
    const auto end = [&](Slot s) {
        if (buf.size() > UINT32_MAX) throw std::length_error("kept row: texts over 4 GB");
        ends_[s] = static_cast<std::uint32_t>(buf.size());
    };
    const auto plain = [&](Slot s, const std::string& t) {
        buf.append(t);
        end(s);
    };
    // An absent text still ends its slot, at zero length, because the next slot's start is read
    // from this end.
    const auto opt = [&](Slot s, const std::optional<std::string>& t) {
        if (t) {
            buf.append(*t);
            present_ |= 1u << s;
        }
        end(s);
    };
    const auto& v = r.vantage_inputs;
    // These calls must follow the Slot enum one by one. With id "s1" and host name "a.example" the
    // ends are 2 and 11, so the host name is read as bytes 2 to 11; a swapped pair would give each
    // slot the wrong start.
    plain(kId, r.id);
    plain(kHostname, r.hostname);
    plain(kFleetState, r.fleet_state);
    plain(kProofState, r.proof_state);
    plain(kAgentStatus, r.agent_status);
    opt(kDeliveryMode, r.delivery_mode);
    opt(kIssuancePath, r.issuance_path);
    opt(kCertNotAfter, r.cert_not_after);
    opt(kCertSource, r.cert_source);
    opt(kServingDivergence, r.serving_divergence);
    opt(kCertFingerprint, r.cert_fingerprint);
    opt(kServedFingerprint, r.served_fingerprint);
    opt(kCertSans, r.cert_sans);
    opt(kCertSubject, r.cert_subject);
    opt(kVeskoName, r.vesko_name);
    opt(kLastServedObservedAt, r.last_served_observed_at);
    opt(kLastCommandError, r.last_command_error);
    opt(kRenewalPolicyId, r.renewal_policy_id);
    opt(kExternalCertInfo, v.external_cert_info);
    opt(kExternalScannedAt, v.external_scanned_at);
    opt(kLastInstallAt, v.last_install_at);
    opt(kExternalArrivedAt, v.external_arrived_at);
    opt(kHolderFacts, r.holder_facts);
    put_list(buf, r.serving_veskos);
    end(kServingVeskos);
    put_list(buf, v.internal_cert_set);
    end(kInternalCertSet);
    // Allocated at the exact size and not zeroed first, as the copy overwrites every byte.
    buf_ = std::make_unique_for_overwrite<char[]>(buf.size());
    std::memcpy(buf_.get(), buf.data(), buf.size());

    port_ = r.port;
    // The flag tells a score of 0 from no score, since score_ is 0 in both cases.
    if (r.last_probe_score) {
        score_ = *r.last_probe_score;
        flags_ |= 1u << kHasScore;
    }
    const auto set = [&](Flag f, bool on) {
        if (on) flags_ |= static_cast<std::uint16_t>(1u << f);
    };
    set(kAutopilotEnabled, r.autopilot_enabled);
    set(kScoreIsInternalOnly, r.score_is_internal_only);
    set(kVeskoEnrolled, r.vesko_enrolled);
    set(kServingDeclared, r.serving_declared);
    set(kDeclarationUnmet, r.declaration_unmet);
    set(kServingUndeclared, r.serving_undeclared);
    set(kExcludedFromRenewal, r.excluded_from_renewal);
    set(kHasRecentInstall, r.has_recent_install);
    set(kHasOwnRenewals, r.has_own_renewals);
    set(kServedRevoked, r.served_revoked);
    // A row whose group fields all equal the defaults keeps no pointer, and fill() writes the
    // defaults back for it.
    if (any_group_field(r))
        group_ = std::make_shared<const db::inventory::GroupStateFields>(
            db::inventory::group_state_fields_of(r));
}

Row KeptRow::row() const {
    Row r;
    fill(r);
    return r;
}

// Must write each field of the row, the absent and false ones too: `r` may still hold the previous
// row, and a field left out would carry that host's value into this one.
void KeptRow::fill(Row& r) const {
    auto& v = r.vantage_inputs;
    r.id.assign(text(kId));
    r.hostname.assign(text(kHostname));
    r.port = port_;
    r.fleet_state.assign(text(kFleetState));
    r.proof_state.assign(text(kProofState));
    r.agent_status.assign(text(kAgentStatus));
    r.autopilot_enabled = flag(kAutopilotEnabled);
    assign_text(r.delivery_mode, optional(kDeliveryMode));
    assign_text(r.issuance_path, optional(kIssuancePath));
    r.last_probe_score =
        flag(kHasScore) ? std::optional<std::int32_t>(score_) : std::optional<std::int32_t>();
    r.score_is_internal_only = flag(kScoreIsInternalOnly);
    assign_text(r.cert_not_after, optional(kCertNotAfter));
    assign_text(r.cert_source, optional(kCertSource));
    assign_text(r.serving_divergence, optional(kServingDivergence));
    assign_text(r.cert_fingerprint, optional(kCertFingerprint));
    assign_text(r.served_fingerprint, optional(kServedFingerprint));
    assign_text(r.cert_sans, optional(kCertSans));
    assign_text(r.cert_subject, optional(kCertSubject));
    r.vesko_enrolled = flag(kVeskoEnrolled);
    assign_text(r.vesko_name, optional(kVeskoName));
    get_list(text(kServingVeskos), r.serving_veskos);
    r.serving_declared = flag(kServingDeclared);
    r.declaration_unmet = flag(kDeclarationUnmet);
    r.serving_undeclared = flag(kServingUndeclared);
    r.excluded_from_renewal = flag(kExcludedFromRenewal);
    assign_text(r.last_served_observed_at, optional(kLastServedObservedAt));
    r.has_recent_install = flag(kHasRecentInstall);
    r.has_own_renewals = flag(kHasOwnRenewals);
    r.served_revoked = flag(kServedRevoked);
    assign_text(r.last_command_error, optional(kLastCommandError));
    assign_text(v.external_cert_info, optional(kExternalCertInfo));
    assign_text(v.external_scanned_at, optional(kExternalScannedAt));
    get_list(text(kInternalCertSet), v.internal_cert_set);
    assign_text(v.last_install_at, optional(kLastInstallAt));
    assign_text(v.external_arrived_at, optional(kExternalArrivedAt));
    assign_text(r.renewal_policy_id, optional(kRenewalPolicyId));
    assign_text(r.holder_facts, optional(kHolderFacts));
    db::inventory::set_group_state_fields(r, group_ ? *group_ : db::inventory::GroupStateFields{});
}

// An absent `in` destroys the held string with its room; room is kept only from one present text
// to the next.
void assign_text(std::optional<std::string>& out, std::optional<std::string_view> in) {
    if (!in)
        out.reset();
    else if (out)
        out->assign(*in);
    else
        out.emplace(*in);
}

// Two rows with the same state and name compare false both ways, as a sort's comparison must.
bool in_read_order(const KeptRow& a, const KeptRow& b) {
    const auto fa = a.fleet_state(), fb = b.fleet_state();
    if (fa != fb) return fa > fb;
    return a.hostname() < b.hostname();
}

}  // namespace api::ui::manage
