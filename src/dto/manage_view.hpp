/*
 * Declares the answers of the Manage routes as plain structs that describe their own JSON. Each
 * struct has a json_fields tuple, and writing follows it down through nested structs, vectors,
 * optionals and variants. A page holds rows; rows and drawers hold actions or offers; and those
 * hold either a complete ManageAction for the client to send back or a FormKind for it to fill in.
 * A member that has no entry in json_fields is not written, so member and entry have to be added
 * together.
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
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dto/manage_action.hpp"
#include "core/json/fields.hpp"
#include "dto/replica_ref.hpp"

namespace api::ui::dto {

// The numeric value selects the name in to_string, so a new enumerator needs its name at the same
// position there. ManageSummary lists its counters in another order at the end (unproven, stale,
// covered), so match a category to its counter by name and not by offset.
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
enum class GroupAutomationDto : std::uint8_t { auto_, manual, mixed };
// detail has the value 0 and is also the starting target of row_action::Navigate.
enum class NavTarget : std::uint8_t { detail, vesko_ops, findings, renewals, activity };
enum class MutationSection : std::uint8_t { scan, lifecycle, management };
// The values run from search at 0 to radar at 14, matching the 15 names in to_string. Adding one
// at the end keeps the existing pairs intact; adding one in the middle shifts those after it.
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
// Runs from best to worst, so the smaller value is the better tier: strong is 1 and weak is 3. A
// comparison with < therefore means "better than".
enum class Tier : std::uint8_t { exceptional, strong, adequate, weak, failing };
// The values are no ranking: pass is 0, fail is 1 and warn is 2. Sorting by them would put
// failures between passes and warnings.
enum class FindingStatus : std::uint8_t { pass, fail, warn, info };
// Here the order is a ranking from the gravest down, so an ascending sort puts critical (0) first
// and info (4) last.
enum class FindingSeverity : std::uint8_t { critical, high, medium, low, info };

// The overloads live in the namespace of the enumerations, so argument-dependent lookup can find
// them from other namespaces. The enumerations are scoped, which is why info can exist in two of
// them and the type of the argument still picks the right overload.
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
// The structs in form_kind share names with those in manage_action but are separate types, so the
// namespace is what tells a form from an action. Here profile_id may be unset, while
// manage_action::Adopt holds a plain string.
struct Adopt {
    std::optional<std::string> profile_id;
    // An unset profile is written as null and not left out: {"form":"adopt","profile_id":null}.
    static constexpr auto json_fields =
        std::tuple{json::constant("form", "adopt"), json::field("profile_id", &Adopt::profile_id)};
};
// Has the same member as Adopt but must be its own type, because the alternative held in FormKind
// is what decides the written tag.
struct Policy {
    std::optional<std::string> profile_id;
    static constexpr auto json_fields = std::tuple{json::constant("form", "policy"),
                                                   json::field("profile_id", &Policy::profile_id)};
};
// The renewal configuration form, filled with the action's fields.
struct RenewalConfig : manage_action::RenewalConfig {
    // Hides the inherited tuple, which begins with the action constant. untagged_fields supplies
    // the base entries without that tag, so the object starts with form and continues with
    // profile_id, days, deploy_start, deploy_end, respect_deploy_window and max_retries. An entry
    // added to the base tuple shows up here without a change.
    static constexpr auto json_fields =
        std::tuple_cat(std::tuple{json::constant("form", "renewal_config")},
                       json::untagged_fields<manage_action::RenewalConfig>());
};
// Carries the certificate only. The destroy_key and reason members of manage_action::Revoke have
// no counterpart in the form, so they are not prefilled by it.
struct Revoke {
    std::string cert_id;
    static constexpr auto json_fields =
        std::tuple{json::constant("form", "revoke"), json::field("cert_id", &Revoke::cert_id)};
};
// Written as just {"form":"emergency_renew"}; the reason that the action of the same name carries
// is not part of the form.
struct EmergencyRenew {
    static constexpr auto json_fields = std::tuple{json::constant("form", "emergency_renew")};
};
// Has the same two members as manage_action::RenameVesko, but under the tag member form instead of
// action, so the written form is not itself a valid action object.
struct RenameVesko {
    std::string agent_id;
    std::string name;
    static constexpr auto json_fields = std::tuple{json::constant("form", "rename_vesko"),
                                                   json::field("agent_id", &RenameVesko::agent_id),
                                                   json::field("name", &RenameVesko::name)};
};
// seconds has the same name and type as in manage_action::VerifyGrace, so the value can be copied
// across without conversion.
struct VerifyGrace {
    std::int32_t seconds = 0;
    static constexpr auto json_fields = std::tuple{json::constant("form", "verify_grace"),
                                                   json::field("seconds", &VerifyGrace::seconds)};
};
// Holds suffix, while manage_action::WildcardAddHost holds hostname. The two objects differ in
// more than their tag, and a client cannot turn one into the other by renaming the tag member.
struct WildcardAddHost {
    std::string suffix;
    static constexpr auto json_fields = std::tuple{json::constant("form", "wildcard_add_host"),
                                                   json::field("suffix", &WildcardAddHost::suffix)};
};
// The member is called hostname here and confirm_hostname in manage_action::Delete, so the action
// has to be built under the other name.
struct Delete {
    std::string hostname;
    static constexpr auto json_fields =
        std::tuple{json::constant("form", "delete"), json::field("hostname", &Delete::hostname)};
};
}  // namespace form_kind
// Tag "form".
using FormKind =
    std::variant<form_kind::Adopt, form_kind::Policy, form_kind::RenewalConfig, form_kind::Revoke,
                 form_kind::EmergencyRenew, form_kind::RenameVesko, form_kind::VerifyGrace,
                 form_kind::WildcardAddHost, form_kind::Delete>;

namespace row_action {
// The one row action that holds neither a ManageAction nor a form. A default-constructed RowAction
// is a Navigate to detail with an empty label, because a variant starts with its first
// alternative.
struct Navigate {
    NavTarget target = NavTarget::detail;
    std::string label;
    static constexpr auto json_fields =
        std::tuple{json::constant("kind", "navigate"), json::field("target", &Navigate::target),
                   json::field("label", &Navigate::label)};
};
// Set action explicitly: a ManageAction has no empty state, and one left alone is a Renew, which
// the client would send back as a real request to renew.
struct Mutate {
    ManageAction action;
    std::string label;
    // The outer action member holds an object whose own action member is the tag, for example
    // {"kind":"mutate","action":{"action":"probe_now"},"label":"Probe"}.
    static constexpr auto json_fields =
        std::tuple{json::constant("kind", "mutate"), json::field("action", &Mutate::action),
                   json::field("label", &Mutate::label)};
};
// form starts as form_kind::Adopt without a profile, the first alternative of FormKind, so it has
// to be assigned for any other form.
struct Form {
    FormKind form;
    std::string label;
    // The name form appears at two levels, as the member here and as the tag inside it:
    // {"kind":"form","form":{"form":"emergency_renew"},"label":"Renew"}.
    static constexpr auto json_fields =
        std::tuple{json::constant("kind", "form"), json::field("form", &Form::form),
                   json::field("label", &Form::label)};
};
}  // namespace row_action
// Tag "kind".
using RowAction = std::variant<row_action::Navigate, row_action::Mutate, row_action::Form>;

namespace mutation_offer {
// Begins like row_action::Mutate, with the same kind and the same first two members, and adds
// section and glyph. The types are unrelated in C++, so turning a row action into an offer means
// copying the members one by one.
struct Mutate {
    ManageAction action;
    std::string label;
    // section and glyph have no "unset" value. An offer that does not assign them is written with
    // "scan" and "search", which a client cannot tell from a deliberate choice.
    MutationSection section = MutationSection::scan;
    MutationGlyph glyph = MutationGlyph::search;
    static constexpr auto json_fields =
        std::tuple{json::constant("kind", "mutate"), json::field("action", &Mutate::action),
                   json::field("label", &Mutate::label), json::field("section", &Mutate::section),
                   json::field("glyph", &Mutate::glyph)};
};
// Together with Mutate this covers the whole of MutationOffer: an offer either carries a complete
// action or asks for a form, and there is no navigating kind as in RowAction.
struct Form {
    FormKind form;
    std::string label;
    MutationSection section = MutationSection::scan;
    MutationGlyph glyph = MutationGlyph::search;
    // section and glyph follow the label, in the same order as in Mutate, so both kinds of offer
    // end alike in the written text.
    static constexpr auto json_fields =
        std::tuple{json::constant("kind", "form"), json::field("form", &Form::form),
                   json::field("label", &Form::label), json::field("section", &Form::section),
                   json::field("glyph", &Form::glyph)};
};
}  // namespace mutation_offer
// Tag "kind".
using MutationOffer = std::variant<mutation_offer::Mutate, mutation_offer::Form>;

// ---- the list ----

struct ManageSummary {
    // There is one counter for each FilterCategory enumerator, under the same name, so a new
    // category needs a counter here and an entry below. The counters are unsigned: taking 1 from 0
    // gives 4294967295 and not -1.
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
    // Entries follow the order of the members. A count of zero is written as 0 and not left out,
    // so a client finds all the names on an empty page too.
    static constexpr auto json_fields =
        std::tuple{json::field("healthy", &ManageSummary::healthy),
                   json::field("partial", &ManageSummary::partial),
                   json::field("attention", &ManageSummary::attention),
                   json::field("not_serving", &ManageSummary::not_serving),
                   json::field("renewing", &ManageSummary::renewing),
                   json::field("failed", &ManageSummary::failed),
                   json::field("action_needed", &ManageSummary::action_needed),
                   json::field("adopting", &ManageSummary::adopting),
                   json::field("unproven", &ManageSummary::unproven),
                   json::field("stale", &ManageSummary::stale),
                   json::field("covered", &ManageSummary::covered)};
};

// The id travels next to the action because the ManageAction structs have no fleet_id of their
// own; without it a client could not tell which endpoint the action is for.
struct GroupActionDto {
    std::string fleet_id;
    RowAction action;
    static constexpr auto json_fields =
        std::tuple{json::field("fleet_id", &GroupActionDto::fleet_id),
                   json::field("action", &GroupActionDto::action)};
};

// An agent that holds the row's name, and how it was granted it:
// "own_host_name", "declared" (by an operator), "adopted", "delivered",
// "carried_over".
struct NameHolderDto {
    std::string vesko;
    std::string vesko_id;
    // A list, since one agent can hold the name on several grounds at once, for example
    // ["own_host_name","delivered"]. The entries are plain strings, so the compiler does not check
    // their spelling.
    std::vector<std::string> grants;
    static constexpr auto json_fields =
        std::tuple{json::field("vesko", &NameHolderDto::vesko),
                   json::field("vesko_id", &NameHolderDto::vesko_id),
                   json::field("grants", &NameHolderDto::grants)};
};

// An agent that claims the name without holding it, and what it shows:
// "declares", "scans", "holds_file" (a file of the served certificate).
struct NameClaimantDto {
    std::string vesko;
    std::string vesko_id;
    // Also a list of plain strings, as one claimant can show several things together, such as
    // ["declares","scans"].
    std::vector<std::string> evidence;
    static constexpr auto json_fields =
        std::tuple{json::field("vesko", &NameClaimantDto::vesko),
                   json::field("vesko_id", &NameClaimantDto::vesko_id),
                   json::field("evidence", &NameClaimantDto::evidence)};
};

// Who holds the row's name. With no holder nothing is issued for it until
// an operator chooses one among the claimants (or another Vesko).
struct NameHoldingDto {
    // Stored and not worked out from holders. Whoever fills the struct has to set it to true when
    // the list is empty, since the initial values alone say false with no holders.
    bool no_holder = false;
    std::vector<NameHolderDto> holders;
    std::vector<NameClaimantDto> claimants;
    static constexpr auto json_fields =
        std::tuple{json::field("no_holder", &NameHoldingDto::no_holder),
                   json::field("holders", &NameHoldingDto::holders),
                   json::field("claimants", &NameHoldingDto::claimants)};
};

// A row can contain rows: covered holds ManageRow by value, which std::vector permits while the
// type is still incomplete. Nested rows have the full set of members, so a row without children is
// written with covered as []. Copying a row copies everything grouped under it.
struct ManageRow {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    // A row counts as healthy until this is assigned, so set it for each row, nested ones
    // included.
    FilterCategory filter_category = FilterCategory::healthy;
    std::string state_label;
    // Unset is written as null and differs from a score of 0; test for presence before comparing
    // or averaging.
    std::optional<std::int32_t> score;
    std::optional<std::string> cert_not_after;
    std::optional<std::string> vesko_name;
    std::vector<std::string> serving_veskos;
    bool serving_declared = false;
    bool managed = false;
    // CertCoverage has no enumerator for "not covered", so the absence of a value has to express
    // it.
    std::optional<CertCoverage> coverage;
    bool autopilot_enabled = false;
    bool autopilot_locked = false;
    bool score_is_internal_only = false;
    bool certificate_only = false;
    // The optional is needed because RowAction itself cannot be empty: without it a row that has
    // nothing to offer would carry a Navigate with an empty label.
    std::optional<RowAction> action;
    std::vector<ManageRow> covered;  // grouped under this row, written alike
    // Kept apart from score, so a row can have either, both or neither, and each is null on its
    // own.
    std::optional<std::int32_t> aggregate_score;
    std::optional<GroupAutomationDto> group_automation;
    // No optional is needed for a list: having no group actions is written as [].
    std::vector<GroupActionDto> group_actions;
    std::vector<manage_domain::replica::ReplicaRef> replicas;
    std::optional<NameHoldingDto> holding;  // written only when read
    // holding is the one entry with Absent::omit. When unset its name is missing from the object,
    // while an unset score, coverage or action appears as null. A client can thus tell "not read"
    // (no member) from "nobody holds the name" (an object with no_holder true).
    static constexpr auto json_fields =
        std::tuple{json::field("fleet_id", &ManageRow::fleet_id),
                   json::field("hostname", &ManageRow::hostname),
                   json::field("port", &ManageRow::port),
                   json::field("filter_category", &ManageRow::filter_category),
                   json::field("state_label", &ManageRow::state_label),
                   json::field("score", &ManageRow::score),
                   json::field("cert_not_after", &ManageRow::cert_not_after),
                   json::field("vesko_name", &ManageRow::vesko_name),
                   json::field("serving_veskos", &ManageRow::serving_veskos),
                   json::field("serving_declared", &ManageRow::serving_declared),
                   json::field("managed", &ManageRow::managed),
                   json::field("coverage", &ManageRow::coverage),
                   json::field("autopilot_enabled", &ManageRow::autopilot_enabled),
                   json::field("autopilot_locked", &ManageRow::autopilot_locked),
                   json::field("score_is_internal_only", &ManageRow::score_is_internal_only),
                   json::field("certificate_only", &ManageRow::certificate_only),
                   json::field("action", &ManageRow::action),
                   json::field("covered", &ManageRow::covered),
                   json::field("aggregate_score", &ManageRow::aggregate_score),
                   json::field("group_automation", &ManageRow::group_automation),
                   json::field("group_actions", &ManageRow::group_actions),
                   json::field("replicas", &ManageRow::replicas),
                   json::field("holding", &ManageRow::holding, json::Absent::omit)};
};

// The summary is not computed from rows here; the code filling the page sets both. A page with its
// initial values has all counters at 0 and rows as [].
struct ManagePage {
    ManageSummary summary;
    std::vector<ManageRow> rows;
    static constexpr auto json_fields = std::tuple{json::field("summary", &ManagePage::summary),
                                                   json::field("rows", &ManagePage::rows)};
};

// ---- the endpoint drawer ----

struct CertificateFileRef {
    // Only the path, the shape and a count are sent, so the content of the file does not travel
    // with the answer.
    std::string path;
    std::string shape;
    std::int32_t cert_count = 0;
    static constexpr auto json_fields =
        std::tuple{json::field("path", &CertificateFileRef::path),
                   json::field("shape", &CertificateFileRef::shape),
                   json::field("cert_count", &CertificateFileRef::cert_count)};
};

// cert_file_path is a single optional path, while each element of files brings its own. Both are
// written side by side and neither is derived from the other, so fill them consistently.
struct CertificateRef {
    std::string id;
    std::string subject;
    std::string issuer;
    std::string issuer_org;
    // Starts as unknown, and provenance below as wire_only. Neither is the zero enumerator, so an
    // entry that was not classified does not claim to be self_signed or delivered, as plain zero
    // values would.
    IssuerKind issuer_kind = IssuerKind::unknown;
    // A plain string, so a missing date would be written as "" here, whereas cert_not_after of a
    // row or of the detail becomes null.
    std::string not_after;
    bool revoked = false;
    bool revocable = false;
    std::optional<std::string> cert_file_path;
    std::vector<CertificateFileRef> files;
    std::string fingerprint;
    CertificateProvenance provenance = CertificateProvenance::wire_only;
    // This and the flags after it are independent booleans. The struct rules out no combination of
    // them, so keeping them consistent is up to the code that fills it.
    bool served_now = false;
    bool served_but_unheld = false;
    bool is_row_source = false;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &CertificateRef::id),
                   json::field("subject", &CertificateRef::subject),
                   json::field("issuer", &CertificateRef::issuer),
                   json::field("issuer_org", &CertificateRef::issuer_org),
                   json::field("issuer_kind", &CertificateRef::issuer_kind),
                   json::field("not_after", &CertificateRef::not_after),
                   json::field("revoked", &CertificateRef::revoked),
                   json::field("revocable", &CertificateRef::revocable),
                   json::field("cert_file_path", &CertificateRef::cert_file_path),
                   json::field("files", &CertificateRef::files),
                   json::field("fingerprint", &CertificateRef::fingerprint),
                   json::field("provenance", &CertificateRef::provenance),
                   json::field("served_now", &CertificateRef::served_now),
                   json::field("served_but_unheld", &CertificateRef::served_but_unheld),
                   json::field("is_row_source", &CertificateRef::is_row_source)};
};

// Repeats five members of ManageRow under the same names and types. It has no fleet_id and no
// action, so a client cannot address a request to the endpoint from this entry alone.
struct CoveredEndpoint {
    std::string hostname;
    std::int32_t port = 0;
    FilterCategory filter_category = FilterCategory::healthy;
    std::string state_label;
    std::optional<std::int32_t> score;
    static constexpr auto json_fields =
        std::tuple{json::field("hostname", &CoveredEndpoint::hostname),
                   json::field("port", &CoveredEndpoint::port),
                   json::field("filter_category", &CoveredEndpoint::filter_category),
                   json::field("state_label", &CoveredEndpoint::state_label),
                   json::field("score", &CoveredEndpoint::score)};
};

struct DnsTxtRecord {
    std::string name;
    std::string value;
    // Has three distinct states: unset is written as null, an empty vector as [], and otherwise
    // the strings are listed. Use has_value() to separate the first two; testing only for
    // emptiness would merge them.
    std::optional<std::vector<std::string>> found;
    static constexpr auto json_fields = std::tuple{json::field("name", &DnsTxtRecord::name),
                                                   json::field("value", &DnsTxtRecord::value),
                                                   json::field("found", &DnsTxtRecord::found)};
};

// Identified by asset_id, not by the fleet_id that rows use. Both are strings, so the compiler
// will not notice if one is passed for the other.
struct WildcardHost {
    std::string asset_id;
    std::string hostname;
    std::int32_t port = 0;
    std::optional<std::int32_t> score;
    static constexpr auto json_fields = std::tuple{json::field("asset_id", &WildcardHost::asset_id),
                                                   json::field("hostname", &WildcardHost::hostname),
                                                   json::field("port", &WildcardHost::port),
                                                   json::field("score", &WildcardHost::score)};
};

// RowDetail holds this as an optional, so there are two levels of absence: null for the whole
// object, or an object whose cert_file_path is null.
struct HoldingHomeDto {
    std::string vesko_name;
    std::optional<std::string> cert_file_path;
    static constexpr auto json_fields =
        std::tuple{json::field("vesko_name", &HoldingHomeDto::vesko_name),
                   json::field("cert_file_path", &HoldingHomeDto::cert_file_path)};
};

// Repeats the identity and state of a list row and adds what the drawer shows. Optional members
// are written as null when unset, lists as [], and plain strings as "", so the type of a member
// decides how "nothing" looks to the client.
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
    // Of two different types: actions takes RowAction values, which may navigate, while
    // available_mutations takes offers that bring a section and a glyph.
    std::vector<RowAction> actions;
    std::vector<MutationOffer> available_mutations;
    std::vector<CertificateRef> certificates;
    std::vector<CoveredEndpoint> covered_endpoints;
    // A separate number that writing does not derive from the size of covered_endpoints. The code
    // filling the struct has to set both.
    std::int32_t covered_endpoints_total = 0;
    // The renewal actions such as manage_action::DnsVerify hold renewal_id as a plain string, so
    // check that this one is present before building such an action from it.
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
    // Has three states. In a condition the optional tests presence and not the value: if
    // (d.keep_private_key) is true for a stored false. Use has_value() first and then
    // *keep_private_key, or compare with == true.
    std::optional<bool> keep_private_key;
    bool has_renewal_profile = false;
    bool managed = false;
    bool autopilot_enabled = false;
    std::string proof_state;
    // These three flags are separate members, not one state, so more than one can be true in the
    // same answer.
    bool has_active_renewal = false;
    bool has_failed_renewal = false;
    bool has_action_needed_renewal = false;
    std::optional<std::string> last_renewal_status;
    std::optional<std::vector<WildcardHost>> wildcard_hosts;  // none: null, not []
    std::vector<std::string> read_failures;
    std::optional<std::string> key_source;
    std::optional<std::int32_t> key_age_days;
    std::optional<std::string> evidence_note;
    // A list of the same element type as in ManageRow, so the drawer and the list write replicas
    // alike.
    std::vector<manage_domain::replica::ReplicaRef> replicas;
    std::optional<HoldingHomeDto> holding_home;
    // Name and pointer are paired by hand, and a name placed beside the wrong member still
    // compiles, so check both sides when editing. Text output keeps this order and begins with
    // fleet_id; the generic value is sorted by name and begins with actions.
    static constexpr auto json_fields = std::tuple{
        json::field("fleet_id", &RowDetail::fleet_id),
        json::field("hostname", &RowDetail::hostname),
        json::field("port", &RowDetail::port),
        json::field("filter_category", &RowDetail::filter_category),
        json::field("state_label", &RowDetail::state_label),
        json::field("next_action_title", &RowDetail::next_action_title),
        json::field("next_action_body", &RowDetail::next_action_body),
        json::field("readiness_label", &RowDetail::readiness_label),
        json::field("excluded_from_renewal", &RowDetail::excluded_from_renewal),
        json::field("readiness_class", &RowDetail::readiness_class),
        json::field("actions", &RowDetail::actions),
        json::field("available_mutations", &RowDetail::available_mutations),
        json::field("certificates", &RowDetail::certificates),
        json::field("covered_endpoints", &RowDetail::covered_endpoints),
        json::field("covered_endpoints_total", &RowDetail::covered_endpoints_total),
        json::field("renewal_id", &RowDetail::renewal_id),
        json::field("dns_txt_records", &RowDetail::dns_txt_records),
        json::field("blockers", &RowDetail::blockers),
        json::field("cert_not_after", &RowDetail::cert_not_after),
        json::field("score", &RowDetail::score),
        json::field("vesko_name", &RowDetail::vesko_name),
        json::field("vesko_enrolled", &RowDetail::vesko_enrolled),
        json::field("vesko_connected", &RowDetail::vesko_connected),
        json::field("renewal_profile_id", &RowDetail::renewal_profile_id),
        json::field("renewal_profile_name", &RowDetail::renewal_profile_name),
        json::field("renewal_profile_delivery_mode", &RowDetail::renewal_profile_delivery_mode),
        json::field("issuance_path", &RowDetail::issuance_path),
        json::field("delivery_mode", &RowDetail::delivery_mode),
        json::field("keep_private_key", &RowDetail::keep_private_key),
        json::field("has_renewal_profile", &RowDetail::has_renewal_profile),
        json::field("managed", &RowDetail::managed),
        json::field("autopilot_enabled", &RowDetail::autopilot_enabled),
        json::field("proof_state", &RowDetail::proof_state),
        json::field("has_active_renewal", &RowDetail::has_active_renewal),
        json::field("has_failed_renewal", &RowDetail::has_failed_renewal),
        json::field("has_action_needed_renewal", &RowDetail::has_action_needed_renewal),
        json::field("last_renewal_status", &RowDetail::last_renewal_status),
        json::field("wildcard_hosts", &RowDetail::wildcard_hosts),
        json::field("read_failures", &RowDetail::read_failures),
        json::field("key_source", &RowDetail::key_source),
        json::field("key_age_days", &RowDetail::key_age_days),
        json::field("evidence_note", &RowDetail::evidence_note),
        json::field("replicas", &RowDetail::replicas),
        json::field("holding_home", &RowDetail::holding_home)};
};

// ---- drawers ----

struct FindingEntry {
    std::string category;
    std::string check;
    // Status and severity are two independent scales that share the word info, which is the
    // starting value of both.
    FindingStatus status = FindingStatus::info;
    FindingSeverity severity = FindingSeverity::info;
    std::int32_t deduction = 0;
    std::string description;
    // null when there is no advice to give; an empty string would be a different value.
    std::optional<std::string> remediation;
    static constexpr auto json_fields =
        std::tuple{json::field("category", &FindingEntry::category),
                   json::field("check", &FindingEntry::check),
                   json::field("status", &FindingEntry::status),
                   json::field("severity", &FindingEntry::severity),
                   json::field("deduction", &FindingEntry::deduction),
                   json::field("description", &FindingEntry::description),
                   json::field("remediation", &FindingEntry::remediation)};
};

// One entry stands for occurrence_count occurrences and not for a single event, so adding up
// entries means summing that member and not counting elements. A missing reason or peer is written
// as null.
struct PeerVerificationEntry {
    std::optional<std::string> reason;
    std::optional<std::string> peer;
    std::int32_t occurrence_count = 0;
    std::string status;
    static constexpr auto json_fields =
        std::tuple{json::field("reason", &PeerVerificationEntry::reason),
                   json::field("peer", &PeerVerificationEntry::peer),
                   json::field("occurrence_count", &PeerVerificationEntry::occurrence_count),
                   json::field("status", &PeerVerificationEntry::status)};
};

// The counts and the deduction total are stored next to findings and are not computed from it. If
// the list is filtered or extended after filling, they have to be updated in the same step.
struct FindingsDrawer {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    // A plain integer here, while the row and the detail hold an optional. Decide what to do about
    // a missing score before filling this drawer, because 0 would be written as a real score.
    std::int32_t score = 0;
    std::int32_t projected_score = 0;
    // Starts at the lowest tier, so a forgotten assignment shows up as "failing" and not as a good
    // result.
    Tier tier = Tier::failing;
    std::int32_t fail_count = 0;
    std::int32_t warn_count = 0;
    std::int32_t total_deductions = 0;
    std::vector<FindingEntry> findings;
    std::vector<PeerVerificationEntry> peer_verification;
    std::vector<MutationOffer> available_mutations;
    static constexpr auto json_fields =
        std::tuple{json::field("fleet_id", &FindingsDrawer::fleet_id),
                   json::field("hostname", &FindingsDrawer::hostname),
                   json::field("port", &FindingsDrawer::port),
                   json::field("score", &FindingsDrawer::score),
                   json::field("projected_score", &FindingsDrawer::projected_score),
                   json::field("tier", &FindingsDrawer::tier),
                   json::field("fail_count", &FindingsDrawer::fail_count),
                   json::field("warn_count", &FindingsDrawer::warn_count),
                   json::field("total_deductions", &FindingsDrawer::total_deductions),
                   json::field("findings", &FindingsDrawer::findings),
                   json::field("peer_verification", &FindingsDrawer::peer_verification),
                   json::field("available_mutations", &FindingsDrawer::available_mutations)};
};

// status and status_label are two separate strings, and nothing here derives one from the other; a
// new status value needs its label from the code that fills the entry.
struct RenewalHistoryEntry {
    std::string id;
    std::string status;
    std::string status_label;
    std::string started_at;
    // Either score can be missing on its own. Form a difference only when both are set: 60 before
    // and 85 after is a gain of 25, while an unset optional read with * is undefined behaviour.
    std::optional<std::int32_t> pre_score;
    std::optional<std::int32_t> post_score;
    std::optional<std::string> error_message;
    std::string timing_source_label;
    std::optional<std::string> key_source;
    // null means the age is not given, which differs from a key that is 0 days old.
    std::optional<std::int32_t> key_age_days;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &RenewalHistoryEntry::id),
                   json::field("status", &RenewalHistoryEntry::status),
                   json::field("status_label", &RenewalHistoryEntry::status_label),
                   json::field("started_at", &RenewalHistoryEntry::started_at),
                   json::field("pre_score", &RenewalHistoryEntry::pre_score),
                   json::field("post_score", &RenewalHistoryEntry::post_score),
                   json::field("error_message", &RenewalHistoryEntry::error_message),
                   json::field("timing_source_label", &RenewalHistoryEntry::timing_source_label),
                   json::field("key_source", &RenewalHistoryEntry::key_source),
                   json::field("key_age_days", &RenewalHistoryEntry::key_age_days)};
};

// Opens with the same three identifying members as the other two drawers but, unlike them, has no
// available_mutations. Without any renewals the list is written as [].
struct RenewalsDrawer {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    std::vector<RenewalHistoryEntry> renewals;
    static constexpr auto json_fields =
        std::tuple{json::field("fleet_id", &RenewalsDrawer::fleet_id),
                   json::field("hostname", &RenewalsDrawer::hostname),
                   json::field("port", &RenewalsDrawer::port),
                   json::field("renewals", &RenewalsDrawer::renewals)};
};

// Both times are optional and independent, so an entry without completed_at is valid and is
// written with null there. command, status and status_label are plain strings and are never null.
struct VeskoCommandEntry {
    std::string command;
    std::string status;
    std::string status_label;
    std::optional<std::string> created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> target;
    std::optional<std::string> renewal_id;
    std::optional<std::string> detail;
    static constexpr auto json_fields =
        std::tuple{json::field("command", &VeskoCommandEntry::command),
                   json::field("status", &VeskoCommandEntry::status),
                   json::field("status_label", &VeskoCommandEntry::status_label),
                   json::field("created_at", &VeskoCommandEntry::created_at),
                   json::field("completed_at", &VeskoCommandEntry::completed_at),
                   json::field("target", &VeskoCommandEntry::target),
                   json::field("renewal_id", &VeskoCommandEntry::renewal_id),
                   json::field("detail", &VeskoCommandEntry::detail)};
};

// agent_id and agent_name can be missing while agent_status, serving_status and health_label are
// still written as strings, so an endpoint without an agent needs these texts filled as well. Take
// agent_id only after checking it when building a rename action, which holds a plain string.
struct VeskoOpsDrawer {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_name;
    std::string agent_status;
    std::string serving_status;
    std::string health_label;
    std::optional<std::string> last_seen;
    std::vector<VeskoCommandEntry> commands;
    std::optional<std::string> fingerprint;
    std::optional<std::string> enrolled_at;
    std::vector<MutationOffer> available_mutations;
    static constexpr auto json_fields =
        std::tuple{json::field("fleet_id", &VeskoOpsDrawer::fleet_id),
                   json::field("hostname", &VeskoOpsDrawer::hostname),
                   json::field("port", &VeskoOpsDrawer::port),
                   json::field("agent_id", &VeskoOpsDrawer::agent_id),
                   json::field("agent_name", &VeskoOpsDrawer::agent_name),
                   json::field("agent_status", &VeskoOpsDrawer::agent_status),
                   json::field("serving_status", &VeskoOpsDrawer::serving_status),
                   json::field("health_label", &VeskoOpsDrawer::health_label),
                   json::field("last_seen", &VeskoOpsDrawer::last_seen),
                   json::field("commands", &VeskoOpsDrawer::commands),
                   json::field("fingerprint", &VeskoOpsDrawer::fingerprint),
                   json::field("enrolled_at", &VeskoOpsDrawer::enrolled_at),
                   json::field("available_mutations", &VeskoOpsDrawer::available_mutations)};
};

// ---- options and answers ----

struct RenewalProfileOption {
    // The id, not the name, identifies the option. The members are plain strings, so a profile
    // without an issuance path or delivery mode is written with "", whereas RowDetail has
    // optionals under those names and writes null.
    std::string id;
    std::string name;
    std::string email;
    bool staging = false;
    std::string issuance_path;
    std::string delivery_mode;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &RenewalProfileOption::id),
                   json::field("name", &RenewalProfileOption::name),
                   json::field("email", &RenewalProfileOption::email),
                   json::field("staging", &RenewalProfileOption::staging),
                   json::field("issuance_path", &RenewalProfileOption::issuance_path),
                   json::field("delivery_mode", &RenewalProfileOption::delivery_mode)};
};
// status is free text and not an enumeration, so its possible values are not fixed by this type.
struct AgentOption {
    std::string id;
    std::string name;
    std::string status;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &AgentOption::id), json::field("name", &AgentOption::name),
                   json::field("status", &AgentOption::status)};
};
// Both pick lists are sent together. One without choices is written as [], so a client can loop
// over either without a null check.
struct ManageOptions {
    std::vector<RenewalProfileOption> renewal_profiles;
    std::vector<AgentOption> agents;
    static constexpr auto json_fields =
        std::tuple{json::field("renewal_profiles", &ManageOptions::renewal_profiles),
                   json::field("agents", &ManageOptions::agents)};
};

namespace action_result {
// The first alternative, so a default-constructed ActionResult is already {"result":"ok"}. Code
// that builds an answer step by step must assign the real result before returning it, or it
// reports success.
struct Ok {
    static constexpr auto json_fields = std::tuple{json::constant("result", "ok")};
};
// Differs from Ok by its tag and by a message, which is written as "" when not set.
struct Accepted {
    std::string message;
    static constexpr auto json_fields = std::tuple{json::constant("result", "accepted"),
                                                   json::field("message", &Accepted::message)};
};
// All members are plain and have no absent state, so fill them together before answering.
struct Enrollment {
    std::string token;
    std::string ca_fingerprint;
    std::string install_command;
    // A duration and not a point in time: 3600 means one hour.
    std::int32_t expires_in_seconds = 0;
    static constexpr auto json_fields =
        std::tuple{json::constant("result", "enrollment"), json::field("token", &Enrollment::token),
                   json::field("ca_fingerprint", &Enrollment::ca_fingerprint),
                   json::field("install_command", &Enrollment::install_command),
                   json::field("expires_in_seconds", &Enrollment::expires_in_seconds)};
};
}  // namespace action_result
// Tag "result".
using ActionResult =
    std::variant<action_result::Ok, action_result::Accepted, action_result::Enrollment>;

// Stands outside ActionResult and so has no result tag. The id is wrapped in an object,
// {"fleet_id":"f1"}, which lets further members be added without changing the kind of the answer.
struct AddEndpointResult {
    std::string fleet_id;
    static constexpr auto json_fields =
        std::tuple{json::field("fleet_id", &AddEndpointResult::fleet_id)};
};

}  // namespace api::ui::dto
