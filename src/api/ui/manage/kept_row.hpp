#pragma once
// A Manage service row as the kept estate holds it. The read's row is over
// a kilobyte before its texts (an optional text alone takes 40 bytes, and
// each text of more than 15 bytes an allocation of its own); kept whole at
// 50,000 rows it was the largest part of the estate. Here the texts lie end
// to end in one buffer, the flags are bits, and the renewal group's fields
// are shared by the rows of the group. The row given back equals the row
// kept, field by field; what the page reads of every row (names, order,
// grouping) is read from the buffer without making the row.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/inventory/manage_rows.hpp"

namespace api::ui::manage {

class KeptRow {
  public:
    // The group fields are the row's own, kept apart when it has any.
    explicit KeptRow(const db::inventory::ManageServiceRow& row);

    // The row as it was kept.
    db::inventory::ManageServiceRow row() const;
    // The same into `out`, whose texts keep their room for the next row.
    void fill(db::inventory::ManageServiceRow& out) const;

    // The group fields, shared with the other rows of the group: replace
    // the row's own (none: as apply_group_renewal_state leaves a row it
    // finds no renewal for).
    void set_group(std::shared_ptr<const db::inventory::GroupStateFields> group) {
        group_ = std::move(group);
    }

    std::string_view id() const { return text(kId); }
    std::string_view hostname() const { return text(kHostname); }
    std::string_view fleet_state() const { return text(kFleetState); }
    std::optional<std::string_view> cert_fingerprint() const { return optional(kCertFingerprint); }
    std::optional<std::string_view> cert_subject() const { return optional(kCertSubject); }
    std::optional<std::string_view> cert_sans() const { return optional(kCertSans); }
    std::optional<std::string_view> cert_source() const { return optional(kCertSource); }
    std::optional<std::string_view> vesko_name() const { return optional(kVeskoName); }
    bool has_own_renewals() const { return flag(kHasOwnRenewals); }

    // The buffer and the kept form's own size, for a memory account.
    std::size_t text_bytes() const { return ends_[kSlots - 1]; }

  private:
    // The texts in the buffer's order: the plain ones, the optional ones,
    // then the two lists (each item a 4-byte length and its bytes).
    enum Slot : std::uint8_t {
        kId,
        kHostname,
        kFleetState,
        kProofState,
        kAgentStatus,
        kDeliveryMode,
        kIssuancePath,
        kCertNotAfter,
        kCertSource,
        kServingDivergence,
        kCertFingerprint,
        kServedFingerprint,
        kCertSans,
        kCertSubject,
        kVeskoName,
        kLastServedObservedAt,
        kLastCommandError,
        kRenewalPolicyId,
        kExternalCertInfo,
        kExternalScannedAt,
        kLastInstallAt,
        kExternalArrivedAt,
        kHolderFacts,
        kServingVeskos,
        kInternalCertSet,
        kSlots
    };
    enum Flag : std::uint8_t {
        kAutopilotEnabled,
        kScoreIsInternalOnly,
        kVeskoEnrolled,
        kServingDeclared,
        kDeclarationUnmet,
        kServingUndeclared,
        kExcludedFromRenewal,
        kHasRecentInstall,
        kHasOwnRenewals,
        kHasScore,
        kServedRevoked,
    };

    std::string_view text(Slot s) const {
        const auto from = s == 0 ? 0 : ends_[s - 1];
        return {buf_.get() + from, ends_[s] - from};
    }
    std::optional<std::string_view> optional(Slot s) const {
        if (!(present_ >> s & 1)) return std::nullopt;
        return text(s);
    }
    bool flag(Flag f) const { return flags_ >> f & 1; }

    std::unique_ptr<char[]> buf_;
    std::shared_ptr<const db::inventory::GroupStateFields> group_;
    std::array<std::uint32_t, kSlots> ends_{};
    std::uint32_t present_ = 0;  // a bit for each optional text held
    std::int32_t port_ = 443;
    std::int32_t score_ = 0;
    std::uint16_t flags_ = 0;
};

// Sets `out` to `in`, keeping its room when it holds a text already.
void assign_text(std::optional<std::string>& out, std::optional<std::string_view> in);

// The whole read's order of rows: fleet state descending, then host name
// byte by byte (the model runs only where the database collates so).
bool in_read_order(const KeptRow& a, const KeptRow& b);

}  // namespace api::ui::manage
