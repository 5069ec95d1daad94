/*
 * Writes the Manage page's view types as JSON text, straight into a json::Writer and without
 * building a document first. Enums become names through the to_string tables, and each struct is
 * written by a write overload that nests the overloads of its parts, with the list and nullable
 * helpers covering arrays and absent values. A key must be followed by exactly one value, whether
 * from value, a helper or a nested write, before the next key. Member names and their order are
 * fixed by the statements here and do not follow from the structs.
 */
#include "api/ui/dto/manage_view.hpp"

#include <array>

#include "api/ui/dto/write_support.hpp"
#include "core/overload.hpp"

namespace api::ui::dto {
using detail::list;
using detail::name_of;
using detail::nullable;
using detail::nullable_enum;

// The names are matched to enumerators by position, so the table must follow the enum's declared
// order. The array length is written out: a longer array with too few names would compile and
// leave empty names at the end. The table is static and holds literals, so returned views do not
// dangle. The same rules hold for the other to_string tables below.
std::string_view to_string(FilterCategory v) {
    static constexpr std::array<std::string_view, 11> n = {
        "healthy",       "partial",  "attention", "not_serving", "renewing", "failed",
        "action_needed", "adopting", "covered",   "stale",       "unproven"};
    return name_of(n, v);
}
// ManageRow writes this through nullable_enum, so a row can also have no coverage; absence is not
// a third name here.
std::string_view to_string(CertCoverage v) {
    static constexpr std::array<std::string_view, 2> n = {"san", "wildcard"};
    return name_of(n, v);
}
// "mixed" is a value of its own, distinct from the absent case that ManageRow passes through
// nullable_enum.
std::string_view to_string(GroupAutomationDto v) {
    static constexpr std::array<std::string_view, 3> n = {"auto", "manual", "mixed"};
    return name_of(n, v);
}
// Used for the target of a Navigate row action, so a renamed entry changes what clients receive as
// the place to open.
std::string_view to_string(NavTarget v) {
    static constexpr std::array<std::string_view, 5> n = {"detail", "vesko_ops", "findings",
                                                          "renewals", "activity"};
    return name_of(n, v);
}
// Both kinds of MutationOffer carry a section; RowAction has none.
std::string_view to_string(MutationSection v) {
    static constexpr std::array<std::string_view, 3> n = {"scan", "lifecycle", "management"};
    return name_of(n, v);
}
// These are the glyph names sent to clients, not drawing data, so a new entry also needs a client
// that knows the name.
std::string_view to_string(MutationGlyph v) {
    static constexpr std::array<std::string_view, 15> n = {
        "search", "refresh", "alert", "key",   "plus",  "minus", "trash", "toggle",
        "swap",   "ban",     "clock", "cross", "check", "edit",  "radar"};
    return name_of(n, v);
}
// "unknown" is an ordinary last entry: CertificateRef writes issuer_kind without a nullable
// helper, so an issuer that was not classified needs this name and not null.
std::string_view to_string(IssuerKind v) {
    static constexpr std::array<std::string_view, 4> n = {"self_signed", "internal_ca", "public_ca",
                                                          "unknown"};
    return name_of(n, v);
}
std::string_view to_string(CertificateProvenance v) {
    static constexpr std::array<std::string_view, 4> n = {"delivered", "archived", "on_disk",
                                                          "wire_only"};
    return name_of(n, v);
}
// The table runs from "exceptional" at position 0 to "failing" at position 4, so a tier added
// between two others must be inserted at the same place in both enum and table.
std::string_view to_string(Tier v) {
    static constexpr std::array<std::string_view, 5> n = {"exceptional", "strong", "adequate",
                                                          "weak", "failing"};
    return name_of(n, v);
}
// "info" appears here at position 3 and among the severities at position 4. The two are separate
// enums, and in the written text only the keys status and severity tell them apart.
std::string_view to_string(FindingStatus v) {
    static constexpr std::array<std::string_view, 4> n = {"pass", "fail", "warn", "info"};
    return name_of(n, v);
}
std::string_view to_string(FindingSeverity v) {
    static constexpr std::array<std::string_view, 5> n = {"critical", "high", "medium", "low",
                                                          "info"};
    return name_of(n, v);
}

// Writes the `form` tag and the values the form starts from, which are not always the members of
// the action with the same tag. A revoke form has only cert_id, while the Revoke action also has
// destroy_key and reason; a delete form has hostname where the action has confirm_hostname. The
// visitor has no generic lambda, so a new form kind fails to compile until it is handled here.
void write(json::Writer& out, const FormKind& v) {
    namespace f = form_kind;
    // Indexed by the position of the alternative in FormKind, so both must keep one order. This
    // order is not that of the action tags: "revoke" is at 3 here and at 5 there, so an index from
    // one variant must not be used with the other's table.
    static constexpr std::array<std::string_view, 9> tags = {
        "adopt",        "policy",       "renewal_config",    "revoke", "emergency_renew",
        "rename_vesko", "verify_grace", "wildcard_add_host", "delete"};
    out.begin_object().key("form").value(tags[v.index()]);
    std::visit(core::Overload{
                   [&](const f::Adopt& a) { out.key("profile_id").value(a.profile_id); },
                   [&](const f::Policy& a) { out.key("profile_id").value(a.profile_id); },
                   [&](const f::RenewalConfig& a) {
                       out.key("profile_id").value(a.profile_id);
                       out.key("days");
                       // The helper writes the whole array as the value of the pending days key.
                       list(out, a.days);
                       out.key("deploy_start").value(a.deploy_start);
                       out.key("deploy_end").value(a.deploy_end);
                       out.key("respect_deploy_window").value(a.respect_deploy_window);
                       out.key("max_retries").value(a.max_retries);
                   },
                   [&](const f::Revoke& a) { out.key("cert_id").value(a.cert_id); },
                   [&](const f::EmergencyRenew&) {},
                   [&](const f::RenameVesko& a) {
                       out.key("agent_id").value(a.agent_id);
                       out.key("name").value(a.name);
                   },
                   [&](const f::VerifyGrace& a) { out.key("seconds").value(a.seconds); },
                   [&](const f::WildcardAddHost& a) { out.key("suffix").value(a.suffix); },
                   [&](const f::Delete& a) { out.key("hostname").value(a.hostname); },
               },
               v);
    out.end_object();
}

// The `kind` literal is set inside each lambda and not looked up by index, so reordering the
// alternatives leaves the text unchanged. No generic lambda catches the rest, and a new
// alternative must be given its own kind before this compiles.
void write(json::Writer& out, const RowAction& v) {
    out.begin_object();
    std::visit(core::Overload{
                   [&](const row_action::Navigate& a) {
                       out.key("kind").value("navigate");
                       out.key("target").value(to_string(a.target));
                       out.key("label").value(a.label);
                   },
                   [&](const row_action::Mutate& a) {
                       out.key("kind").value("mutate").key("action");
                       // The nested write supplies the value of the pending action key as an
                       // object with its own tag. A probe gives
                       // {"kind":"mutate","action":{"action":"probe_now"},"label":...}, with
                       // `action` at two levels.
                       write(out, a.action);
                       out.key("label").value(a.label);
                   },
                   [&](const row_action::Form& a) {
                       out.key("kind").value("form").key("form");
                       // The same nesting applies here: the outer `form` key holds an object whose
                       // own `form` member is the tag, as in
                       // {"kind":"form","form":{"form":"revoke","cert_id":...},"label":...}.
                       write(out, a.form);
                       out.key("label").value(a.label);
                   },
               },
               v);
    out.end_object();
}

// Shares the mutate and form shapes of RowAction up to the label and then adds section and glyph.
// There is no navigate kind. Clients see the same nesting in both types, so a change to one shape
// usually belongs in the other as well.
void write(json::Writer& out, const MutationOffer& v) {
    out.begin_object();
    std::visit(core::Overload{
                   [&](const mutation_offer::Mutate& a) {
                       out.key("kind").value("mutate").key("action");
                       write(out, a.action);
                       out.key("label").value(a.label);
                       out.key("section").value(to_string(a.section));
                       out.key("glyph").value(to_string(a.glyph));
                   },
                   [&](const mutation_offer::Form& a) {
                       out.key("kind").value("form").key("form");
                       write(out, a.form);
                       out.key("label").value(a.label);
                       out.key("section").value(to_string(a.section));
                       out.key("glyph").value(to_string(a.glyph));
                   },
               },
               v);
    out.end_object();
}

// Has one member for each FilterCategory name, but each is written by hand and in a different
// order at the end: unproven, stale, covered here against covered, stale, unproven in the table. A
// new category therefore needs a line here as well as a table entry.
void write(json::Writer& out, const ManageSummary& v) {
    out.begin_object();
    out.key("healthy").value(v.healthy);
    out.key("partial").value(v.partial);
    out.key("attention").value(v.attention);
    out.key("not_serving").value(v.not_serving);
    out.key("renewing").value(v.renewing);
    out.key("failed").value(v.failed);
    out.key("action_needed").value(v.action_needed);
    out.key("adopting").value(v.adopting);
    out.key("unproven").value(v.unproven);
    out.key("stale").value(v.stale);
    out.key("covered").value(v.covered);
    out.end_object();
}

// The chain ends on the action key, so the nested write must come next to give it a value.
void write(json::Writer& out, const GroupActionDto& v) {
    out.begin_object().key("fleet_id").value(v.fleet_id).key("action");
    write(out, v.action);
    out.end_object();
}

// The type belongs to the domain namespace and has no separate DTO, so its members reach clients
// under the names set here.
void write(json::Writer& out, const manage_domain::replica::ReplicaRef& v) {
    out.begin_object();
    out.key("vesko_id").value(v.vesko_id);
    out.key("vesko_name").value(v.vesko_name);
    out.key("cert_file_path").value(v.cert_file_path);
    // Qualified because the state's names are kept with the domain type and not in the tables
    // above; renaming a state there changes this text too.
    out.key("state").value(manage_domain::replica::to_string(v.state));
    out.key("since").value(v.since);
    out.key("note").value(v.note);
    out.key("lead_name").value(v.lead_name);
    out.end_object();
}

// One row of the page's list. Members that take a single value are chained, while arrays, enums
// that may be absent and nested objects need a helper call after their key. Leaving out such a
// call, or moving it past the next key, would leave a key without its value.
void write(json::Writer& out, const ManageRow& v) {
    out.begin_object();
    out.key("fleet_id").value(v.fleet_id);
    out.key("hostname").value(v.hostname);
    out.key("port").value(v.port);
    out.key("filter_category").value(to_string(v.filter_category));
    out.key("state_label").value(v.state_label);
    out.key("score").value(v.score);
    out.key("cert_not_after").value(v.cert_not_after);
    out.key("vesko_name").value(v.vesko_name);
    out.key("serving_veskos");
    list(out, v.serving_veskos);
    out.key("serving_declared").value(v.serving_declared);
    out.key("managed").value(v.managed);
    out.key("coverage");
    // Goes through nullable_enum, whereas filter_category above is converted directly because each
    // row has one.
    nullable_enum(out, v.coverage);
    out.key("autopilot_enabled").value(v.autopilot_enabled);
    out.key("autopilot_locked").value(v.autopilot_locked);
    out.key("score_is_internal_only").value(v.score_is_internal_only);
    out.key("certificate_only").value(v.certificate_only);
    out.key("action");
    // A row may have no action, and the key is written either way.
    nullable(out, v.action);
    // An array here, though the summary uses the same name for a single value; clients must read
    // the two separately.
    out.key("covered");
    list(out, v.covered);
    out.key("aggregate_score").value(v.aggregate_score);
    out.key("group_automation");
    nullable_enum(out, v.group_automation);
    out.key("group_actions");
    list(out, v.group_actions);
    out.key("replicas");
    list(out, v.replicas);
    out.end_object();
}

// The summary is written from its own struct and not counted from the rows, so whoever fills the
// page has to keep the two consistent.
void write(json::Writer& out, const ManagePage& v) {
    // Counts the text already in the writer, since the page is appended to it. With an empty
    // writer and 199 rows this asks for 1024 * 200 = 204800 characters. The extra one leaves room
    // for the summary, even on a page without rows.
    out.reserve(out.text().size() + 1024 * (v.rows.size() + 1));  // about a row's text each
    out.begin_object().key("summary");
    write(out, v.summary);
    out.key("rows");
    list(out, v.rows);
    out.end_object();
}

void write(json::Writer& out, const CertificateFileRef& v) {
    out.begin_object();
    out.key("path").value(v.path);
    out.key("shape").value(v.shape);
    out.key("cert_count").value(v.cert_count);
    out.end_object();
}

// Describes one certificate of a row. Both enums are converted directly, so each certificate has
// an issuer kind and a provenance.
void write(json::Writer& out, const CertificateRef& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("subject").value(v.subject);
    out.key("issuer").value(v.issuer);
    out.key("issuer_org").value(v.issuer_org);
    out.key("issuer_kind").value(to_string(v.issuer_kind));
    out.key("not_after").value(v.not_after);
    out.key("revoked").value(v.revoked);
    out.key("revocable").value(v.revocable);
    out.key("cert_file_path").value(v.cert_file_path);
    // An array of CertificateFileRef-style entries beside the single cert_file_path; neither is
    // derived from the other here.
    out.key("files");
    list(out, v.files);
    out.key("fingerprint").value(v.fingerprint);
    out.key("provenance").value(to_string(v.provenance));
    out.key("served_now").value(v.served_now);
    out.key("served_but_unheld").value(v.served_but_unheld);
    out.key("is_row_source").value(v.is_row_source);
    out.end_object();
}

// Repeats the identifying and status members of a ManageRow without the fleet_id. It uses the same
// FilterCategory names, so a client can treat the category of a covered endpoint like that of a
// row.
void write(json::Writer& out, const CoveredEndpoint& v) {
    out.begin_object();
    out.key("hostname").value(v.hostname);
    out.key("port").value(v.port);
    out.key("filter_category").value(to_string(v.filter_category));
    out.key("state_label").value(v.state_label);
    out.key("score").value(v.score);
    out.end_object();
}

void write(json::Writer& out, const DnsTxtRecord& v) {
    out.begin_object();
    out.key("name").value(v.name);
    out.key("value").value(v.value);
    // Uses nullable_list where most arrays here use list, which keeps an absent result apart from
    // an empty one.
    out.key("found");
    detail::nullable_list(out, v.found);
    out.end_object();
}

// Identified by asset_id, unlike the rows and drawers, which carry a fleet_id.
void write(json::Writer& out, const WildcardHost& v) {
    out.begin_object();
    out.key("asset_id").value(v.asset_id);
    out.key("hostname").value(v.hostname);
    out.key("port").value(v.port);
    out.key("score").value(v.score);
    out.end_object();
}

void write(json::Writer& out, const HoldingHomeDto& v) {
    out.begin_object();
    out.key("vesko_name").value(v.vesko_name);
    out.key("cert_file_path").value(v.cert_file_path);
    out.end_object();
}

// The full detail of one row. It shares names such as score, managed and vesko_name with ManageRow
// but writes them separately, so a member added to the row does not appear here by itself.
void write(json::Writer& out, const RowDetail& v) {
    out.begin_object();
    out.key("fleet_id").value(v.fleet_id);
    out.key("hostname").value(v.hostname);
    out.key("port").value(v.port);
    out.key("filter_category").value(to_string(v.filter_category));
    out.key("state_label").value(v.state_label);
    out.key("next_action_title").value(v.next_action_title);
    out.key("next_action_body").value(v.next_action_body);
    out.key("readiness_label").value(v.readiness_label);
    out.key("excluded_from_renewal").value(v.excluded_from_renewal);
    // Written as held, like proof_state and issuance_path below: no table in this part of the code
    // fixes their spelling, so their values are decided where the detail is filled.
    out.key("readiness_class").value(v.readiness_class);
    out.key("actions");
    list(out, v.actions);
    out.key("available_mutations");
    list(out, v.available_mutations);
    out.key("certificates");
    list(out, v.certificates);
    out.key("covered_endpoints");
    list(out, v.covered_endpoints);
    // Taken from its own field and not from the length of the array above, so the two may differ,
    // for example when only some of the endpoints are listed.
    out.key("covered_endpoints_total").value(v.covered_endpoints_total);
    out.key("renewal_id").value(v.renewal_id);
    out.key("dns_txt_records");
    list(out, v.dns_txt_records);
    out.key("blockers");
    list(out, v.blockers);
    out.key("cert_not_after").value(v.cert_not_after);
    out.key("score").value(v.score);
    out.key("vesko_name").value(v.vesko_name);
    out.key("vesko_enrolled").value(v.vesko_enrolled);
    out.key("vesko_connected").value(v.vesko_connected);
    out.key("renewal_profile_id").value(v.renewal_profile_id);
    out.key("renewal_profile_name").value(v.renewal_profile_name);
    out.key("renewal_profile_delivery_mode").value(v.renewal_profile_delivery_mode);
    out.key("issuance_path").value(v.issuance_path);
    out.key("delivery_mode").value(v.delivery_mode);
    out.key("keep_private_key").value(v.keep_private_key);
    out.key("has_renewal_profile").value(v.has_renewal_profile);
    out.key("managed").value(v.managed);
    out.key("autopilot_enabled").value(v.autopilot_enabled);
    out.key("proof_state").value(v.proof_state);
    out.key("has_active_renewal").value(v.has_active_renewal);
    out.key("has_failed_renewal").value(v.has_failed_renewal);
    out.key("has_action_needed_renewal").value(v.has_action_needed_renewal);
    out.key("last_renewal_status").value(v.last_renewal_status);
    out.key("wildcard_hosts");
    // The second nullable array of this code: a detail without wildcard hosts data is kept apart
    // from one whose host list is empty.
    detail::nullable_list(out, v.wildcard_hosts);
    out.key("read_failures");
    list(out, v.read_failures);
    out.key("key_source").value(v.key_source);
    out.key("key_age_days").value(v.key_age_days);
    out.key("evidence_note").value(v.evidence_note);
    out.key("replicas");
    list(out, v.replicas);
    out.key("holding_home");
    // A single optional object, so nullable is used and the key is present in either case.
    nullable(out, v.holding_home);
    out.end_object();
}

// One check's outcome. The deduction is written as held, and nothing here ties it to the status or
// severity beside it.
void write(json::Writer& out, const FindingEntry& v) {
    out.begin_object();
    out.key("category").value(v.category);
    out.key("check").value(v.check);
    out.key("status").value(to_string(v.status));
    out.key("severity").value(to_string(v.severity));
    out.key("deduction").value(v.deduction);
    out.key("description").value(v.description);
    out.key("remediation").value(v.remediation);
    out.end_object();
}

void write(json::Writer& out, const PeerVerificationEntry& v) {
    out.begin_object();
    out.key("reason").value(v.reason);
    out.key("peer").value(v.peer);
    out.key("occurrence_count").value(v.occurrence_count);
    out.key("status").value(v.status);
    out.end_object();
}

// The first of three drawers that open with fleet_id, hostname and port, so clients can match each
// to its row in the same way.
void write(json::Writer& out, const FindingsDrawer& v) {
    out.begin_object();
    out.key("fleet_id").value(v.fleet_id);
    out.key("hostname").value(v.hostname);
    out.key("port").value(v.port);
    out.key("score").value(v.score);
    out.key("projected_score").value(v.projected_score);
    out.key("tier").value(to_string(v.tier));
    // The counts and the total come from the drawer's own fields and are not recomputed from
    // findings below; code that filters the findings must adjust them itself.
    out.key("fail_count").value(v.fail_count);
    out.key("warn_count").value(v.warn_count);
    out.key("total_deductions").value(v.total_deductions);
    out.key("findings");
    list(out, v.findings);
    out.key("peer_verification");
    list(out, v.peer_verification);
    out.key("available_mutations");
    list(out, v.available_mutations);
    out.end_object();
}

// Sends the raw status and a separate status_label, so a client can test the one and display the
// other.
void write(json::Writer& out, const RenewalHistoryEntry& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("status").value(v.status);
    out.key("status_label").value(v.status_label);
    out.key("started_at").value(v.started_at);
    out.key("pre_score").value(v.pre_score);
    out.key("post_score").value(v.post_score);
    out.key("error_message").value(v.error_message);
    out.key("timing_source_label").value(v.timing_source_label);
    out.key("key_source").value(v.key_source);
    out.key("key_age_days").value(v.key_age_days);
    out.end_object();
}

// The entries are written in the order the vector holds them; any sorting must be done before this
// call.
void write(json::Writer& out, const RenewalsDrawer& v) {
    out.begin_object();
    out.key("fleet_id").value(v.fleet_id);
    out.key("hostname").value(v.hostname);
    out.key("port").value(v.port);
    out.key("renewals");
    list(out, v.renewals);
    out.end_object();
}

// Pairs status with status_label as the renewal entries do. renewal_id is written for each
// command, whatever the command is.
void write(json::Writer& out, const VeskoCommandEntry& v) {
    out.begin_object();
    out.key("command").value(v.command);
    out.key("status").value(v.status);
    out.key("status_label").value(v.status_label);
    out.key("created_at").value(v.created_at);
    out.key("completed_at").value(v.completed_at);
    out.key("target").value(v.target);
    out.key("renewal_id").value(v.renewal_id);
    out.key("detail").value(v.detail);
    out.end_object();
}

// Names the agent with agent_id and agent_name, the first being also the member name that the
// rename_vesko action and form use.
void write(json::Writer& out, const VeskoOpsDrawer& v) {
    out.begin_object();
    out.key("fleet_id").value(v.fleet_id);
    out.key("hostname").value(v.hostname);
    out.key("port").value(v.port);
    out.key("agent_id").value(v.agent_id);
    out.key("agent_name").value(v.agent_name);
    out.key("agent_status").value(v.agent_status);
    out.key("serving_status").value(v.serving_status);
    out.key("health_label").value(v.health_label);
    out.key("last_seen").value(v.last_seen);
    out.key("commands");
    list(out, v.commands);
    out.key("fingerprint").value(v.fingerprint);
    out.key("enrolled_at").value(v.enrolled_at);
    out.key("available_mutations");
    list(out, v.available_mutations);
    out.end_object();
}

void write(json::Writer& out, const RenewalProfileOption& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("name").value(v.name);
    out.key("email").value(v.email);
    out.key("staging").value(v.staging);
    out.key("issuance_path").value(v.issuance_path);
    out.key("delivery_mode").value(v.delivery_mode);
    out.end_object();
}

void write(json::Writer& out, const AgentOption& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("name").value(v.name);
    out.key("status").value(v.status);
    out.end_object();
}

// Both arrays are written even when empty, so a client can fill its pickers without testing for
// missing keys.
void write(json::Writer& out, const ManageOptions& v) {
    out.begin_object().key("renewal_profiles");
    list(out, v.renewal_profiles);
    out.key("agents");
    list(out, v.agents);
    out.end_object();
}

// The `result` literal tells the kinds apart, and each kind sets its own, so the order of the
// alternatives does not matter. Ok gives just {"result":"ok"}; the other kinds add members that a
// client should read only after checking the tag.
void write(json::Writer& out, const ActionResult& v) {
    out.begin_object();
    std::visit(core::Overload{
                   [&](const action_result::Ok&) { out.key("result").value("ok"); },
                   [&](const action_result::Accepted& a) {
                       out.key("result").value("accepted").key("message").value(a.message);
                   },
                   [&](const action_result::Enrollment& a) {
                       out.key("result").value("enrollment");
                       // The token goes into the text as it is, so text made from this kind holds
                       // it wherever that text is kept or logged.
                       out.key("token").value(a.token);
                       out.key("ca_fingerprint").value(a.ca_fingerprint);
                       out.key("install_command").value(a.install_command);
                       out.key("expires_in_seconds").value(a.expires_in_seconds);
                   },
               },
               v);
    out.end_object();
}

// An object with one member and not a bare id, so that members can be added later without changing
// the shape.
void write(json::Writer& out, const AddEndpointResult& v) {
    out.begin_object().key("fleet_id").value(v.fleet_id).end_object();
}

}  // namespace api::ui::dto
