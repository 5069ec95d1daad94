#pragma once
// One service row of the Manage view as the list and the drawer show it:
// its facts plus its decided state. Pure; the service row stays with the
// caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "db/inventory/manage_rows.hpp"
#include "db/inventory/vantage.hpp"
#include "manage_domain/row_state.hpp"

namespace manage_domain::rows {

struct RowDisplay {
    row_state::VantageFinding vantage = row_state::VantageFinding::none;
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 443;
    std::vector<std::string> serving_veskos;
    std::string fleet_state;
    std::optional<std::string> cert_not_after;
    std::optional<std::string> cert_source;
    std::optional<std::string> vesko_name;
    // "2/5 renewed, 1 failed", only on a "Partial failure" row.
    std::optional<std::string> partial_failure_detail;
    std::optional<std::string> action_needed_detail;
    std::optional<std::string> latest_renewal_started_at;
    std::optional<std::string> latest_renewal_status;
    std::optional<std::string> cert_sans;
    std::optional<std::string> cert_subject;
    std::optional<std::string> served_fingerprint;
    std::optional<std::string> cert_fingerprint;
    std::optional<std::int32_t> score;
    std::string_view filter_category;
    std::string_view state_class;
    std::string_view state_label;
    std::string_view row_action_label;
    row_state::RowActionKind row_action_kind = row_state::RowActionKind::Drawer;
    // Set only on an unmanaged, served endpoint whose Vesko holds another
    // certificate than the one served (or one nothing serves).
    std::optional<std::string> divergence_note;
    bool autopilot_enabled = false;
    bool serving_declared = false;
    bool declaration_unmet = false;
    bool serving_undeclared = false;
    bool excluded_from_renewal = false;
    bool has_own_renewals = false;
    bool score_is_internal_only = false;
    bool renewing = false;
    bool all_failed = false;
    bool autopilot_locked = false;  // proof state "candidate"
    std::optional<std::string> renewal_policy_id;
    std::optional<std::string> holder_facts;  // name_holder_facts() JSON
};

// One certificate of the list: its header line and the other endpoints it
// covers, with the renew and adopt actions lifted onto the group.
struct CertRowDisplay {
    RowDisplay header;
    std::vector<RowDisplay> members;
    std::optional<std::string> group_profile_id;
    std::optional<std::string> hoisted_renewal_fleet_id;
    std::string_view hoisted_renewal_label;
    std::optional<std::string> adopt_fleet_id;
    std::uint64_t adopt_count = 0;
    std::optional<std::int32_t> aggregate_score;  // lowest present score
};

// The names of a stored SAN list (JSON array of texts), lower-cased; none
// when it does not read as one.
std::optional<std::vector<std::string>> san_names(const std::optional<std::string>& sans);
std::optional<std::vector<std::string>> san_names(std::optional<std::string_view> sans);

// What the row state tells apart of a vantage verdict.
row_state::VantageFinding vantage_finding(const db::vantage::VantageComparison& v);

// The verdict while the latest renewal's deployment is recorded not_probed:
// nothing outside has seen the installed certificate, so a view that would
// read as no gap (no internal evidence yet, or agreement from before the
// install) is the external gap, with the last external look if any. Other
// verdicts, and every verdict without such a deployment, stay.
db::vantage::VantageComparison unprobed_install_vantage(
    db::vantage::VantageComparison v, const std::optional<std::string>& external_scanned_at,
    bool latest_install_unprobed);

// The vantage verdict of the row comes from its stored internal and external
// observations, compared at `now`.
RowDisplay to_row_display(const db::inventory::ManageServiceRow& row, core::TimePoint now);

// An instant up to which to_row_display of the row, and a wildcard header
// state taken from it, read as they do at `now`: a little before the next
// expiry class boundary or the external scan growing too old.
core::TimePoint display_stable_until(const db::inventory::ManageServiceRow& row,
                                     core::TimePoint now);

// What the grouping reads of a row; views into the row's texts.
struct GroupingFacts {
    std::string_view hostname;
    std::string_view vesko_name;  // empty without one
    std::optional<std::string_view> cert_subject;
    std::optional<std::string_view> cert_source;
    std::optional<std::string_view> cert_sans;
    std::string_view filter_category;
    bool has_own_renewals = false;
};
GroupingFacts grouping_facts(const RowDisplay& row);
// The same of the row a display is made from, with the display's category.
GroupingFacts grouping_facts(const db::inventory::ManageServiceRow& row,
                             std::string_view filter_category);
// Equal when they group alike.
bool operator==(const GroupingFacts& a, const GroupingFacts& b);

// What the grouping works out of one row's own texts: its lower-cased name
// and its SAN list, kept only when the list names the row itself (no other
// list is read). Row by row, so a large estate's can be worked out side by side.
struct GroupingNames {
    std::string host;
    std::vector<std::string> sans;
    bool names_itself = false;
    bool ascii = false;  // the name is ASCII: its parts lower-case as it does
};
GroupingNames grouping_names(const GroupingFacts& row);

// One group of group_by_cert as positions in its input: the header first.
struct GroupPlan {
    std::vector<std::size_t> rows;
    bool wildcard = false;
};
// The groups of group_by_cert, in its order, from the rows' facts alone.
std::vector<GroupPlan> plan_groups(const std::vector<GroupingFacts>& rows);
// The same with each row's grouping_names worked out beforehand.
std::vector<GroupPlan> plan_groups(const std::vector<GroupingFacts>& rows,
                                   const std::vector<GroupingNames>& names);
// One planned group from its rows in plan order (header first).
CertRowDisplay assemble_group(bool wildcard, std::vector<RowDisplay> rows, core::TimePoint now);

// Groups rows per certificate: wildcard groups (per Vesko) first, then
// multi-name groups, then single endpoints, in creation order. Every row
// lands in one group, except a wildcard row replaced by a later one of the
// same zone and Vesko. `now` decides a wildcard header's expiry class.
std::vector<CertRowDisplay> group_by_cert(std::vector<RowDisplay> rows, core::TimePoint now);

// The state a wildcard row takes from the hosts it covers, skipping those
// named like `reference`; none when the row keeps its own state.
std::optional<row_state::ManageRowState> wildcard_certificate_state(
    const RowDisplay& row, const std::vector<const RowDisplay*>& siblings,
    const RowDisplay& reference, core::TimePoint now);

// Lower is worse; unknown categories rank with "failed".
std::uint8_t severity_rank(std::string_view filter_category);

// "wildcard" when the subject or a SAN is a wildcard covering `hostname`,
// "san" for a certificate of two or more names, else none.
std::optional<std::string_view> cert_coverage(std::string_view hostname,
                                              const std::optional<std::string>& cert_subject,
                                              const std::optional<std::string>& cert_sans);

}  // namespace manage_domain::rows
