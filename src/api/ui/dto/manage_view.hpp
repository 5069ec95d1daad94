/*
 * Holds the plain value types behind the Manage page answers and declares the write overloads that
 * turn them into JSON. Code that builds an answer fills a page, drawer or result value, and its
 * overload then writes the members in sequence, handing nested rows, actions and offers to the
 * overloads of their own types. The structs are data only: no constructor or method checks or
 * derives anything, so counts, labels and flags have to agree before the value is written. What
 * the user can do next travels as std::variant choices, with a FormKind nested inside a RowAction
 * or MutationOffer when a form is needed.
 */
#pragma once
// What the Manage routes answer: the list, the endpoint drawer and its
// three further drawers, the form pick lists and the action results.
//
// Written only. Every member is always written in declared order (absent
// values as null, lists as arrays), enumerations as their lower snake case
// names, tagged types with the tag first. to_text writes the compact text
// the routes answer; to_value the same members as a generic value (sorted
// by name), as the MCP tools hand them on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ui/dto/manage_action.hpp"
#include "core/json/writer.hpp"
#include "manage_domain/replica.hpp"

namespace api::ui::dto {

// ManageSummary has a counter of the same name for each of these eleven categories, but nothing
// ties the two together at compile time. A new category needs the enumerator, its to_string name
// and its counter. The order differs at the end (covered, stale, unproven here; unproven, stale,
// covered there), so the counters must be matched by name and not by enum value.
enum class FilterCategory : std::uint8_t {
    healthy,
    partial,
    attention,
    not_serving,
    renewing,
    failed,
    action_needed,
    adopting,
    covered,
    stale,
    unproven,
};
enum class CertCoverage : std::uint8_t { san, wildcard };
// The underscore in auto_ is there because auto is a keyword.
enum class GroupAutomationDto : std::uint8_t { auto_, manual, mixed };
enum class NavTarget : std::uint8_t { detail, vesko_ops, findings, renewals, activity };
// Only the mutation_offer types carry a section and a glyph; the row_action types have neither.
enum class MutationSection : std::uint8_t { scan, lifecycle, management };
enum class MutationGlyph : std::uint8_t {
    search,
    refresh,
    alert,
    key,
    plus,
    minus,
    trash,
    toggle,
    swap,
    ban,
    clock,
    cross,
    check,
    edit,
    radar,
};
enum class IssuerKind : std::uint8_t { self_signed, internal_ca, public_ca, unknown };
enum class CertificateProvenance : std::uint8_t { delivered, archived, on_disk, wire_only };
// Declared from best to worst, so the underlying value runs against the score: exceptional is 0
// and failing is 4. A comparison such as a < b therefore means that a is the better tier.
enum class Tier : std::uint8_t { exceptional, strong, adequate, weak, failing };
enum class FindingStatus : std::uint8_t { pass, fail, warn, info };
// Declared from most to least urgent, so an ascending sort puts critical (0) first and info (4)
// last. FindingStatus has an info of its own, and the scoped enums keep the two from being mixed
// up.
enum class FindingSeverity : std::uint8_t { critical, high, medium, low, info };

// One overload per enumeration. An enumerator added above needs its name in the matching overload
// too, because that name is what readers of the JSON see.
std::string_view to_string(FilterCategory v);
std::string_view to_string(CertCoverage v);
std::string_view to_string(GroupAutomationDto v);
std::string_view to_string(NavTarget v);
std::string_view to_string(MutationSection v);
std::string_view to_string(MutationGlyph v);
std::string_view to_string(IssuerKind v);
std::string_view to_string(CertificateProvenance v);
std::string_view to_string(Tier v);
std::string_view to_string(FindingStatus v);
std::string_view to_string(FindingSeverity v);

// ---- forms and actions ----

namespace form_kind {
// Adopt and Policy have the same member but must stay separate types. The alternative held by
// FormKind is the only thing that tells the two forms apart, and a variant listing one type twice
// could no longer be asked for it by type.
struct Adopt {
    std::optional<std::string> profile_id;
};
struct Policy {
    std::optional<std::string> profile_id;
};
struct RenewalConfig {
    std::optional<std::string> profile_id;
    std::vector<std::string> days;
    // Start and end are separate optionals, so one can be set while the other is null. Neither is
    // tied to respect_deploy_window, which is written even when there is no window at all.
    std::optional<std::string> deploy_start;
    std::optional<std::string> deploy_end;
    bool respect_deploy_window = false;
    std::optional<std::int16_t> max_retries;
};
struct Revoke {
    std::string cert_id;
};
// Has no members because the chosen alternative already says everything.
struct EmergencyRenew {};
struct RenameVesko {
    std::string agent_id;
    std::string name;
};
struct VerifyGrace {
    std::int32_t seconds = 0;
};
struct WildcardAddHost {
    std::string suffix;
};
struct Delete {
    std::string hostname;
};
}  // namespace form_kind
// Tag "form".
using FormKind =
    std::variant<form_kind::Adopt, form_kind::Policy, form_kind::RenewalConfig, form_kind::Revoke,
                 form_kind::EmergencyRenew, form_kind::RenameVesko, form_kind::VerifyGrace,
                 form_kind::WildcardAddHost, form_kind::Delete>;

namespace row_action {
struct Navigate {
    // Navigate is the first alternative of RowAction, so a default-constructed RowAction is a link
    // to detail with an empty label. Reordering the alternatives would change that default.
    NavTarget target = NavTarget::detail;
    std::string label;
};
struct Mutate {
    ManageAction action;
    std::string label;
};
struct Form {
    // A choice inside a choice: the outer alternative says that a form is needed, the inner one
    // says which form. Code that visits a RowAction needs a second visit on this member to reach,
    // for example, the cert_id of a Revoke.
    FormKind form;
    std::string label;
};
}  // namespace row_action
// Tag "kind".
using RowAction = std::variant<row_action::Navigate, row_action::Mutate, row_action::Form>;

namespace mutation_offer {
// Unrelated to row_action::Mutate despite the shared name. An action offered both on a row and in
// a drawer has to be built once as each type, as there is no conversion between them.
struct Mutate {
    ManageAction action;
    std::string label;
    MutationSection section = MutationSection::scan;
    MutationGlyph glyph = MutationGlyph::search;
};
struct Form {
    FormKind form;
    std::string label;
    MutationSection section = MutationSection::scan;
    MutationGlyph glyph = MutationGlyph::search;
};
}  // namespace mutation_offer
// Tag "kind".
using MutationOffer = std::variant<mutation_offer::Mutate, mutation_offer::Form>;

// ---- the list ----

struct ManageSummary {
    std::uint32_t healthy = 0;
    std::uint32_t partial = 0;
    std::uint32_t attention = 0;
    std::uint32_t not_serving = 0;
    std::uint32_t renewing = 0;
    std::uint32_t failed = 0;
    std::uint32_t action_needed = 0;
    std::uint32_t adopting = 0;
    std::uint32_t unproven = 0;
    std::uint32_t stale = 0;
    std::uint32_t covered = 0;
};

struct GroupActionDto {
    std::string fleet_id;
    // Paired with its own fleet_id because a row holds a list of these, and the ids in it can
    // differ from the id of the row.
    RowAction action;
};

struct ManageRow {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    // Starts as healthy, so code that builds a row must set it for every other state.
    FilterCategory filter_category = FilterCategory::healthy;
    std::string state_label;
    // Null and 0 are different answers: null says there is no score, 0 is a score. Filling in 0
    // for a missing score would lose that.
    std::optional<std::int32_t> score;
    std::optional<std::string> cert_not_after;
    std::optional<std::string> vesko_name;
    std::vector<std::string> serving_veskos;
    bool serving_declared = false;
    bool managed = false;
    std::optional<CertCoverage> coverage;
    bool autopilot_enabled = false;
    bool autopilot_locked = false;
    bool score_is_internal_only = false;
    bool certificate_only = false;
    std::optional<RowAction> action;
    // ManageRow is still incomplete at this point. std::vector allows that for a member, while
    // std::optional or std::array of ManageRow would not compile.
    std::vector<ManageRow> covered;  // grouped under this row, written alike
    // Given by the builder next to score; it is not worked out from the covered rows when the row
    // is written.
    std::optional<std::int32_t> aggregate_score;
    std::optional<GroupAutomationDto> group_automation;
    std::vector<GroupActionDto> group_actions;
    std::vector<manage_domain::replica::ReplicaRef> replicas;
};

struct ManagePage {
    ManageSummary summary;
    std::vector<ManageRow> rows;
};

// ---- the endpoint drawer ----

struct CertificateFileRef {
    std::string path;
    std::string shape;
    std::int32_t cert_count = 0;
};

struct CertificateRef {
    std::string id;
    std::string subject;
    std::string issuer;
    std::string issuer_org;
    IssuerKind issuer_kind = IssuerKind::unknown;
    std::string not_after;
    bool revoked = false;
    bool revocable = false;
    std::optional<std::string> cert_file_path;
    std::vector<CertificateFileRef> files;
    std::string fingerprint;
    CertificateProvenance provenance = CertificateProvenance::wire_only;
    bool served_now = false;
    bool served_but_unheld = false;
    // Set per certificate, and the type does not limit it to one entry in the list. Whoever fills
    // the list decides which entry is marked.
    bool is_row_source = false;
};

struct CoveredEndpoint {
    std::string hostname;
    std::int32_t port = 0;
    FilterCategory filter_category = FilterCategory::healthy;
    std::string state_label;
    std::optional<std::int32_t> score;
};

struct DnsTxtRecord {
    std::string name;
    std::string value;
    // Three cases stay distinct: unset is written as null, an empty vector as [], and a filled one
    // as the list of values.
    std::optional<std::vector<std::string>> found;
};

struct WildcardHost {
    std::string asset_id;
    std::string hostname;
    std::int32_t port = 0;
    std::optional<std::int32_t> score;
};

struct HoldingHomeDto {
    std::string vesko_name;
    std::optional<std::string> cert_file_path;
};

struct RowDetail {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    FilterCategory filter_category = FilterCategory::healthy;
    std::string state_label;
    std::string next_action_title;
    std::string next_action_body;
    std::string readiness_label;
    bool excluded_from_renewal = false;
    std::string readiness_class;
    std::vector<RowAction> actions;
    std::vector<MutationOffer> available_mutations;
    std::vector<CertificateRef> certificates;
    std::vector<CoveredEndpoint> covered_endpoints;
    // Separate from covered_endpoints and not computed from its size, so it must be set even when
    // the list is complete.
    std::int32_t covered_endpoints_total = 0;
    std::optional<std::string> renewal_id;
    std::vector<DnsTxtRecord> dns_txt_records;
    std::vector<std::string> blockers;
    std::optional<std::string> cert_not_after;
    std::optional<std::int32_t> score;
    std::optional<std::string> vesko_name;
    bool vesko_enrolled = false;
    bool vesko_connected = false;
    std::optional<std::string> renewal_profile_id;
    std::optional<std::string> renewal_profile_name;
    std::optional<std::string> renewal_profile_delivery_mode;
    std::optional<std::string> issuance_path;
    std::optional<std::string> delivery_mode;
    // Has three states. Testing the optional itself only asks whether a value is present: one that
    // holds false still tests as true, so the value has to be read through it.
    std::optional<bool> keep_private_key;
    bool has_renewal_profile = false;
    bool managed = false;
    bool autopilot_enabled = false;
    std::string proof_state;
    // The three renewal flags are independent booleans, so the type permits several to be true at
    // once.
    bool has_active_renewal = false;
    bool has_failed_renewal = false;
    bool has_action_needed_renewal = false;
    std::optional<std::string> last_renewal_status;
    std::optional<std::vector<WildcardHost>> wildcard_hosts;  // none: null, not []
    std::vector<std::string> read_failures;
    std::optional<std::string> key_source;
    std::optional<std::int32_t> key_age_days;
    std::optional<std::string> evidence_note;
    std::vector<manage_domain::replica::ReplicaRef> replicas;
    std::optional<HoldingHomeDto> holding_home;
};

// ---- drawers ----

struct FindingEntry {
    std::string category;
    std::string check;
    FindingStatus status = FindingStatus::info;
    FindingSeverity severity = FindingSeverity::info;
    std::int32_t deduction = 0;
    std::string description;
    std::optional<std::string> remediation;
};

struct PeerVerificationEntry {
    std::optional<std::string> reason;
    std::optional<std::string> peer;
    std::int32_t occurrence_count = 0;
    std::string status;
};

struct FindingsDrawer {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    std::int32_t score = 0;
    // The scores, the two counts and total_deductions are carried as given and are not recomputed
    // from findings. If entries are filtered out of the list, these numbers stay as they were set.
    std::int32_t projected_score = 0;
    // Starts at the worst tier, so a drawer whose tier was not set does not look better than it
    // is.
    Tier tier = Tier::failing;
    std::int32_t fail_count = 0;
    std::int32_t warn_count = 0;
    std::int32_t total_deductions = 0;
    std::vector<FindingEntry> findings;
    std::vector<PeerVerificationEntry> peer_verification;
    std::vector<MutationOffer> available_mutations;
};

struct RenewalHistoryEntry {
    std::string id;
    std::string status;
    std::string status_label;
    std::string started_at;
    // The two scores are optional separately: a renewal with 60 before and nothing measured after
    // is written with 60 and null.
    std::optional<std::int32_t> pre_score;
    std::optional<std::int32_t> post_score;
    std::optional<std::string> error_message;
    std::string timing_source_label;
    std::optional<std::string> key_source;
    std::optional<std::int32_t> key_age_days;
};

struct RenewalsDrawer {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    std::vector<RenewalHistoryEntry> renewals;
};

struct VeskoCommandEntry {
    std::string command;
    std::string status;
    std::string status_label;
    std::optional<std::string> created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> target;
    std::optional<std::string> renewal_id;
    std::optional<std::string> detail;
};

struct VeskoOpsDrawer {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_name;
    // A plain string, unlike agent_id and agent_name. With no agent those two are null, while this
    // is still written as a string, empty unless set.
    std::string agent_status;
    std::string serving_status;
    std::string health_label;
    std::optional<std::string> last_seen;
    std::vector<VeskoCommandEntry> commands;
    std::optional<std::string> fingerprint;
    std::optional<std::string> enrolled_at;
    std::vector<MutationOffer> available_mutations;
};

// ---- options and answers ----

struct RenewalProfileOption {
    std::string id;
    std::string name;
    std::string email;
    bool staging = false;
    std::string issuance_path;
    std::string delivery_mode;
};
struct AgentOption {
    std::string id;
    std::string name;
    std::string status;
};
struct ManageOptions {
    std::vector<RenewalProfileOption> renewal_profiles;
    std::vector<AgentOption> agents;
};

namespace action_result {
// As the first alternative, Ok is what a default-constructed ActionResult holds.
struct Ok {};
struct Accepted {
    std::string message;
};
struct Enrollment {
    std::string token;
    std::string ca_fingerprint;
    std::string install_command;
    std::int32_t expires_in_seconds = 0;
};
}  // namespace action_result
// Tag "result".
using ActionResult =
    std::variant<action_result::Ok, action_result::Accepted, action_result::Enrollment>;

struct AddEndpointResult {
    // Wrapped in an object instead of being answered as a bare string, so members can be added
    // later without changing the shape.
    std::string fleet_id;
};

// ---- writers ----

void write(json::Writer& out, const FormKind& v);
void write(json::Writer& out, const RowAction& v);
void write(json::Writer& out, const MutationOffer& v);
void write(json::Writer& out, const ManageSummary& v);
void write(json::Writer& out, const GroupActionDto& v);
// Rows nest through covered, so writing one row means writing rows again for its children. The
// children are held by value, so a row cannot contain itself and the recursion ends at rows with
// an empty covered list.
void write(json::Writer& out, const ManageRow& v);
void write(json::Writer& out, const ManagePage& v);
void write(json::Writer& out, const CertificateFileRef& v);
void write(json::Writer& out, const CertificateRef& v);
void write(json::Writer& out, const CoveredEndpoint& v);
void write(json::Writer& out, const DnsTxtRecord& v);
void write(json::Writer& out, const WildcardHost& v);
void write(json::Writer& out, const HoldingHomeDto& v);
void write(json::Writer& out, const RowDetail& v);
void write(json::Writer& out, const FindingEntry& v);
void write(json::Writer& out, const PeerVerificationEntry& v);
void write(json::Writer& out, const FindingsDrawer& v);
void write(json::Writer& out, const RenewalHistoryEntry& v);
void write(json::Writer& out, const RenewalsDrawer& v);
void write(json::Writer& out, const VeskoCommandEntry& v);
void write(json::Writer& out, const VeskoOpsDrawer& v);
void write(json::Writer& out, const RenewalProfileOption& v);
void write(json::Writer& out, const AgentOption& v);
void write(json::Writer& out, const ManageOptions& v);
void write(json::Writer& out, const ActionResult& v);
void write(json::Writer& out, const AddEndpointResult& v);
// ReplicaRef lives in another namespace, so argument-dependent lookup does not reach this overload
// through it. A caller has to see this declaration by ordinary lookup, for instance from inside
// api::ui::dto.
void write(json::Writer& out, const manage_domain::replica::ReplicaRef& v);

}  // namespace api::ui::dto
