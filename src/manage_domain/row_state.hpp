#pragma once
// The state chip and the one row action of a Manage endpoint row. The
// decision is an ordered rule table: the first rule that holds gives all
// five answers, so a row that is both stale and expiring reads "Stale".
// Pure: reads nothing, never fails.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace manage_domain::row_state {

// What a row or drawer button does; the numbers are part of the row form.
enum class RowActionKind : std::uint8_t {
    Drawer = 0,
    Renew = 1,
    Scan = 2,
    VeskoOps = 3,
    Activity = 4,
    Renewals = 5,
    Adopt = 6,
    DnsVerify = 7,
    Demote = 8,
    MarkVerified = 9,
};

// The part of the internal-versus-external vantage verdict the row state
// tells apart; every other verdict (no internal evidence, agreement) is
// `none`. Read from db::vantage::VantageComparison by rows::vantage_finding.
enum class VantageFinding : std::uint8_t {
    none,
    one_vantage,       // ExternalNotCurrent: only the internal side is current
    awaiting_recheck,  // InternalNotCurrent: a fresh internal look is due
    edge_stale,
    mismatch,
};

// Fixed texts of the program.
struct ManageRowState {
    std::string_view filter_category;
    std::string_view state_class;
    std::string_view state_label;
    std::string_view row_action_label;
    RowActionKind row_action_kind = RowActionKind::Drawer;
    bool operator==(const ManageRowState&) const = default;
};

// The facts of one endpoint, named so that no call can swap two flags.
struct RowStateInputs {
    std::string_view fleet_state;
    std::string_view agent_status;
    bool renewing = false;
    bool all_failed = false;
    bool partial_failure = false;
    bool action_needed = false;
    std::optional<std::string_view> cert_not_after;
    std::optional<std::string_view> issuance_path;
    std::optional<std::string_view> delivery_mode;
    bool vesko_enrolled = false;
    bool has_policy = false;
    bool has_recent_install = false;
    std::optional<std::int32_t> score;
    std::string_view proof_state;
    VantageFinding vantage = VantageFinding::none;
    std::optional<std::string_view> serving_divergence;
    bool declaration_unmet = false;
    bool serving_undeclared = false;
    // The certificate the endpoint serves is revoked.
    bool served_revoked = false;
};

// The renewal cohort of the endpoint's group, as three flags.
struct CohortFlags {
    bool renewing = false;
    bool all_failed = false;
    bool partial_failure = false;
};
// With `latest_install_unprobed` the latest of the in-flight renewals is
// installed with a deployment no probe saw: it waits on an observation, and
// only the others make the row renewing.
CohortFlags cohort_flags(std::int64_t closed, std::int64_t failed, std::int64_t in_flight,
                         bool latest_install_unprobed = false);

// The expiry class is taken against `now` (read once per request).
ManageRowState derive_manage_row_state(const RowStateInputs& in,
                                       std::chrono::system_clock::time_point now);

}  // namespace manage_domain::row_state
