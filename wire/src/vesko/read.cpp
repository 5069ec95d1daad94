/*
 * Parses command acknowledgements and stored command results from JSON, driven by static
 * descriptions instead of hand-written parsing. Small enum tables map wire strings to enumerators,
 * and the record functions list the members and lean on those tables. command_result joins the
 * records into one union under the "type" tag, and command_ack embeds that union. Both read
 * functions hand their description to json::parse, so a result has the same shape inside an
 * acknowledgement as on its own. The enum tables also serve to_string, which the writer calls.
 */
#include "common/read.hpp"
#include "vesko/v1.hpp"

namespace wire::vesko::v1 {

// Found by the reader for the elements of layout_findings.
const json::Record<LayoutFinding>& json_description(json::tag<LayoutFinding>);

namespace {

using json::Record;

// One table for both directions: command_ack reads with it and to_string looks up its text in it,
// so a wire string is changed in one place. The static is built on first use and lives until the
// program ends, which keeps the returned reference valid.
const json::Enum<AckStatus>& ack_status() {
    static const auto e = json::Enum<AckStatus>("AckStatus")
                              .value("received", AckStatus::received)
                              .value("completed", AckStatus::completed)
                              .value("failed", AckStatus::failed);
    return e;
}

// A new reason needs a line here and a case in diagnostic_name, which keeps its own separate
// spelling.
const json::Enum<RollbackReason>& rollback_reason() {
    static const auto e = json::Enum<RollbackReason>("RollbackReason")
                              .value("served_wrong", RollbackReason::served_wrong)
                              .value("reload_ineffective", RollbackReason::reload_ineffective)
                              .value("deploy_hook_failed", RollbackReason::deploy_hook_failed);
    return e;
}

const json::Enum<AbandonDisposition>& abandon_disposition() {
    static const auto e =
        json::Enum<AbandonDisposition>("AbandonDisposition")
            .value("abandoned", AbandonDisposition::abandoned)
            .value("no_active_lifecycle", AbandonDisposition::no_active_lifecycle)
            .value("correlation_mismatch", AbandonDisposition::correlation_mismatch);
    return e;
}

// Used when reading a finding and, through to_string, when writing one. An enumerator left out
// here would have no wire string in either direction.
const json::Enum<LayoutFindingReason>& layout_finding_reason() {
    using R = LayoutFindingReason;
    static const auto e = json::Enum<R>("LayoutFindingReason")
                              .value("combined_cert_and_key", R::combined_cert_and_key)
                              .value("multi_cert_bundle", R::multi_cert_bundle)
                              .value("not_writable", R::not_writable)
                              .value("unsupported_encoding", R::unsupported_encoding)
                              .value("unsearchable_directory", R::unsearchable_directory)
                              .value("foreign_cert_in_install_dir", R::foreign_cert_in_install_dir);
    return e;
}

const json::Enum<DeclarationOutcome>& declaration_outcome() {
    static const auto e = json::Enum<DeclarationOutcome>("DeclarationOutcome")
                              .value("changed", DeclarationOutcome::changed)
                              .value("no_op", DeclarationOutcome::no_op);
    return e;
}

// Returned by value because command_result calls it once, while building its own static.
// install_path_rejected has to be defaulted: the writer leaves it out when false, and a stored
// result must still read back.
Record<Issuance> issuance() {
    using T = Issuance;
    return Record<T>::variant("CommandResult", "Issuance")
        .field("serial", &T::serial)
        .field("domain", &T::domain)
        .field("install_path", &T::install_path)
        .field("not_before", &T::not_before)
        .field("not_after", &T::not_after)
        .field("subject", &T::subject)
        .field("sans", &T::sans)
        .field("fingerprint_sha256", &T::fingerprint_sha256)
        .optional("key_source", &T::key_source)
        .array_default()
        .optional("key_generated_at", &T::key_generated_at)
        .array_default()
        .defaulted("install_path_rejected", &T::install_path_rejected)
        .optional("archived_cert_path", &T::archived_cert_path)
        .array_default()
        .deny_unknown();
}

// The tag alone carries the message, so the record has no members to list.
Record<DnsChallengePending> dns_challenge_pending() {
    return Record<DnsChallengePending>::variant("CommandResult", "DnsChallengePending")
        .deny_unknown();
}

Record<RolledBack> rolled_back() {
    using T = RolledBack;
    // A result without reason reads as served_wrong, the same value as the struct's initializer.
    // The writer puts reason out every time, so such a text gains the member once it is read and
    // written again.
    return Record<T>::variant("CommandResult", "RolledBack")
        .field("validation_error", &T::validation_error)
        .field("restored", &T::restored)
        .defaulted("reason", &T::reason, RollbackReason::served_wrong, rollback_reason())
        .deny_unknown();
}

Record<Revocation> revocation() {
    using T = Revocation;
    return Record<T>::variant("CommandResult", "Revocation")
        .field("cert_serial", &T::cert_serial)
        .field("acme_revoked", &T::acme_revoked)
        .field("key_destroyed", &T::key_destroyed)
        .deny_unknown();
}

Record<ScanTarget> scan_target() {
    using T = ScanTarget;
    return Record<T>::variant("CommandResult", "ScanTarget")
        .field("hostname", &T::hostname)
        .field("port", &T::port)
        .deny_unknown();
}

Record<RenewalAbandoned> renewal_abandoned() {
    using T = RenewalAbandoned;
    // Nothing here ties active_renewal_id to the disposition, so callers must test the optional
    // whatever the disposition says.
    return Record<T>::variant("CommandResult", "RenewalAbandoned")
        .field("renewal_id", &T::renewal_id)
        .field("disposition", &T::disposition, abandon_disposition())
        .optional("active_renewal_id", &T::active_renewal_id)
        .array_default()
        .field("restored", &T::restored)
        .deny_unknown();
}

Record<Preflight> preflight() {
    using T = Preflight;
    // The held_key flags are optional booleans with three states: true, false and not reported.
    // served_leaf_sans and layout_findings may be missing because the writer skips them when
    // empty, whereas cert_dirs and served_cert_files are plain fields that it writes even as empty
    // lists. The elements of layout_findings are read through json_description.
    return Record<T>::variant("CommandResult", "Preflight")
        .field("served_reachable", &T::served_reachable)
        .optional("served_fingerprint", &T::served_fingerprint)
        .array_default()
        .field("cert_dirs", &T::cert_dirs)
        .field("served_cert_files", &T::served_cert_files)
        .optional("served_key_file", &T::served_key_file)
        .array_default()
        .field("deploy_hook_present", &T::deploy_hook_present)
        .defaulted("served_leaf_sans", &T::served_leaf_sans)
        .optional("held_key_present", &T::held_key_present)
        .array_default()
        .optional("held_key_algo", &T::held_key_algo)
        .array_default()
        .optional("held_key_serves", &T::held_key_serves)
        .array_default()
        .optional("adoptable_key_path", &T::adoptable_key_path)
        .array_default()
        .optional("adoptable_key_algo", &T::adoptable_key_algo)
        .array_default()
        .defaulted("layout_findings", &T::layout_findings)
        .deny_unknown();
}

Record<Declaration> declaration() {
    using T = Declaration;
    // outcome is a plain field, so the struct's initial value of changed is no fallback for a
    // message that lacks it.
    return Record<T>::variant("CommandResult", "Declaration")
        .field("hostname", &T::hostname)
        .field("port", &T::port)
        .field("outcome", &T::outcome, declaration_outcome())
        .deny_unknown();
}

Record<KeyAdoption> key_adoption() {
    using T = KeyAdoption;
    // adopted is read independently of the three optionals; a refusal beside adopted = true is not
    // ruled out here.
    return Record<T>::variant("CommandResult", "KeyAdoption")
        .field("adopted", &T::adopted)
        .optional("adopted_algo", &T::adopted_algo)
        .array_default()
        .optional("adopted_fingerprint", &T::adopted_fingerprint)
        .array_default()
        .optional("refusal", &T::refusal)
        .array_default()
        .deny_unknown();
}

// Alternatives in the order of CommandResult's variant.
const json::Tagged<CommandResult>& command_result() {
    // Each tag must equal the string at the same position in the writer's kTags, or a stored
    // result could not be read back. Revocation, for example, is alternative 3 and "revocation" in
    // both places. A new alternative needs a record function, a line here, a kTags entry and a
    // members overload in the writer.
    static const auto t =
        json::Tagged<CommandResult>("CommandResult", "type")
            .variant<Issuance>("issuance", issuance())
            .variant<DnsChallengePending>("dns_challenge_pending", dns_challenge_pending())
            .variant<RolledBack>("rolled_back", rolled_back())
            .variant<Revocation>("revocation", revocation())
            .variant<ScanTarget>("scan_target", scan_target())
            .variant<RenewalAbandoned>("renewal_abandoned", renewal_abandoned())
            .variant<Preflight>("preflight", preflight())
            .variant<Declaration>("declaration", declaration())
            .variant<KeyAdoption>("key_adoption", key_adoption());
    return t;
}

const Record<CommandAck>& command_ack() {
    using T = CommandAck;
    // status, result and error are not checked against each other: a failed status with a result,
    // or a completed one without, is left for the caller to judge.
    static const auto d =
        Record<T>("CommandAck")
            .field("command_id", &T::command_id)
            .field("status", &T::status, wire::detail::EnumForm<AckStatus>{ack_status()})
            .optional("result", &T::result, command_result())
            .optional("error", &T::error)
            .deny_unknown();
    return d;
}

}  // namespace

// Defined outside the unnamed namespace to match the declaration at the top. Argument-dependent
// lookup reaches it because LayoutFinding, as the template argument of json::tag, brings this
// namespace into the search.
const Record<LayoutFinding>& json_description(json::tag<LayoutFinding>) {
    using T = LayoutFinding;
    static const auto d = Record<T>("LayoutFinding")
                              .field("path", &T::path)
                              .field("reason", &T::reason, layout_finding_reason())
                              .defaulted("detail", &T::detail)
                              .deny_unknown();
    return d;
}

std::string_view to_string(AckStatus v) {
    return ack_status().text(v);
}
std::string_view to_string(RollbackReason v) {
    return rollback_reason().text(v);
}
std::string_view to_string(AbandonDisposition v) {
    return abandon_disposition().text(v);
}
std::string_view to_string(LayoutFindingReason v) {
    return layout_finding_reason().text(v);
}
std::string_view to_string(DeclarationOutcome v) {
    return declaration_outcome().text(v);
}

std::string_view diagnostic_name(RollbackReason v) {
    // There is no default label, so compilers that check switches over enums can point out a
    // missing enumerator.
    switch (v) {
        case RollbackReason::served_wrong:
            return "ServedWrong";
        case RollbackReason::reload_ineffective:
            return "ReloadIneffective";
        case RollbackReason::deploy_hook_failed:
            return "DeployHookFailed";
    }
    // Reached only by a value outside the named enumerators, such as one made by a cast.
    return "ServedWrong";
}

CommandAck read_command_ack(std::string_view bytes) {
    return json::parse<CommandAck>(bytes, command_ack());
}

// Starts at the union itself, so the text must be the bare result object as write() produces it,
// not a whole acknowledgement.
CommandResult read_command_result(std::string_view text) {
    return json::parse<CommandResult>(text, command_result());
}

// Lets code outside this file reach the very table the parser uses, since command_result() is
// local to it.
const json::Tagged<CommandResult>& command_result_description() {
    return command_result();
}

}  // namespace wire::vesko::v1
