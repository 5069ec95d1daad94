/*
 * Builds the tables by which JSON request bodies are read into the structs of the action routes,
 * and names the audit event of a Settings action. The json_description overloads are told apart by
 * their json::tag argument; each builds its table on the first call and hands out a reference to
 * that one const object from then on. Plain bodies have a Record of named members. Action bodies
 * have a Tagged table that pairs each value of "action" with the Record of one variant
 * alternative, and a Record may in turn hold a member with a table of its own, as the renewal
 * profile does.
 */
#include "dto/requests.hpp"

#include <array>

namespace api::ui::dto {
namespace {

using json::Record;

// Starts the field table of one alternative. The struct cannot be deduced from two strings, so
// callers must spell it out: kind<s::SetLogLevel>(T, "SetLogLevel") becomes
// Record<s::SetLogLevel>::variant("SettingsAction", "SetLogLevel"). In those callers T is a string
// constant with the name of the whole action type, not this template parameter. The compiler does
// not compare the strings with the struct, so a renamed struct needs its string changed by hand.
template <class T>
Record<T> kind(const char* type, const char* name) {
    return Record<T>::variant(type, name);
}

}  // namespace

// Used in two places that must agree: as the member initialiser of
// RenewalProfileInput::provider_id and as the default in that struct's table. A profile built in
// C++ and one read from a body without the member therefore get the same id.
std::string default_provider_id() {
    return "letsencrypt";
}

// All three members are required, so a window with "days" and "start" but no "end" is refused
// rather than left open. The times are taken as plain strings; their format is not examined here.
// The member names are repeated in the struct's json_fields, so a rename has to be made in both
// lists.
const json::Record<RenewalDeployWindow>& json_description(json::tag<RenewalDeployWindow>) {
    // A function-local static is initialised once, even when several threads make the first call
    // together, and lives until the program ends. That is why a reference to it can be returned
    // and kept.
    static const auto d = Record<RenewalDeployWindow>("RenewalDeployWindow")
                              .field("days", &RenewalDeployWindow::days)
                              .field("start", &RenewalDeployWindow::start)
                              .field("end", &RenewalDeployWindow::end)
                              .deny_unknown();
    return d;
}

// The body is a bare object without an "action" member, so this is a Record and not a Tagged
// table. Only additional_names may be left out, which gives an empty list; the other four must be
// present. The port is held in 32 bits here but in 16 bits in the serving actions, so the two are
// not interchangeable without a conversion.
const json::Record<AddEndpointRequest>& json_description(json::tag<AddEndpointRequest>) {
    using A = AddEndpointRequest;
    static const auto d = Record<A>("AddEndpointRequest")
                              .field("hostname", &A::hostname)
                              .field("port", &A::port)
                              .field("profile_id", &A::profile_id)
                              .field("agent_id", &A::agent_id)
                              .defaulted("additional_names", &A::additional_names);
    return d;
}

// Serves both create_renewal_profile and update_renewal_profile, which nest this struct under
// "profile"; a member added here is thus asked for by both. An update carries the full profile,
// since a missing field() member is an error and does not mean "unchanged".
const json::Record<RenewalProfileInput>& json_description(json::tag<RenewalProfileInput>) {
    using P = RenewalProfileInput;
    // The initialisers in the struct do not make a member optional: "staging" starts as false in
    // C++, yet a body without it is refused because it is listed with field(). Only deploy_window,
    // dns_provider_id and provider_id may be missing. The first two then stay empty optionals,
    // which callers can tell apart from an empty string or window. The default provider id is
    // computed once, when the table is built, and not per request.
    static const auto d = Record<P>("RenewalProfileInput")
                              .field("name", &P::name)
                              .field("email", &P::email)
                              .field("staging", &P::staging)
                              .field("issuance_path", &P::issuance_path)
                              .field("delivery_mode", &P::delivery_mode)
                              .field("keep_private_key", &P::keep_private_key)
                              .field("ari_enabled", &P::ari_enabled)
                              .field("renewal_window_pct", &P::renewal_window_pct)
                              .optional("deploy_window", &P::deploy_window)
                              .field("respect_deploy_window", &P::respect_deploy_window)
                              .field("max_retries", &P::max_retries)
                              .field("key_type", &P::key_type)
                              .field("preferred_chain", &P::preferred_chain)
                              .field("san_policy", &P::san_policy)
                              // null is refused; only a missing member takes the default
                              .defaulted("provider_id", &P::provider_id, default_provider_id())
                              .optional("dns_provider_id", &P::dns_provider_id)
                              .array_default();
    return d;
}

// Defined with the settings_action:: qualifier because SettingsAction is only an alias of a
// std::variant. An unqualified call with its tag finds the function through the namespace of the
// alternatives, and would not look in api::ui::dto. A new Settings kind needs its struct, its
// place in the variant, an entry here and an audit name at the same position.
const json::Tagged<SettingsAction>& settings_action::json_description(json::tag<SettingsAction>) {
    namespace s = settings_action;
    // Passed both to Tagged and to every kind() call below, so that the table and its alternatives
    // carry the same type name.
    constexpr const char* T = "SettingsAction";
    // The order of field() calls is part of the format, because a body may also be an array:
    // {"action": "set_log_level", "level": "x"} and ["set_log_level", "x"] both give SetLogLevel
    // with level "x". Swapping api_token and zone_id would still compile, but would put each
    // string of an array body into the other member. The snake_case tags are what clients send and
    // do not follow from the struct names. In restore_backup the two accept flags stay false when
    // missing, so leaving them out never counts as consent.
    static const auto t =
        json::Tagged<SettingsAction>(T, "action")
            .variant<s::SaveCloudflareDns>("save_cloudflare_dns",
                                           kind<s::SaveCloudflareDns>(T, "SaveCloudflareDns")
                                               .field("api_token", &s::SaveCloudflareDns::api_token)
                                               .field("zone_id", &s::SaveCloudflareDns::zone_id))
            .variant<s::SaveRoute53Dns>(
                "save_route53_dns",
                kind<s::SaveRoute53Dns>(T, "SaveRoute53Dns")
                    .field("access_key_id", &s::SaveRoute53Dns::access_key_id)
                    .field("secret_access_key", &s::SaveRoute53Dns::secret_access_key)
                    .field("hosted_zone_id", &s::SaveRoute53Dns::hosted_zone_id)
                    .field("region", &s::SaveRoute53Dns::region))
            .variant<s::SaveGoogleCloudDns>(
                "save_google_cloud_dns",
                kind<s::SaveGoogleCloudDns>(T, "SaveGoogleCloudDns")
                    .field("project_id", &s::SaveGoogleCloudDns::project_id)
                    .field("managed_zone", &s::SaveGoogleCloudDns::managed_zone)
                    .field("service_account_json", &s::SaveGoogleCloudDns::service_account_json))
            .variant<s::TestDns>("test_dns", kind<s::TestDns>(T, "TestDns"))
            .variant<s::RemoveDns>("remove_dns", kind<s::RemoveDns>(T, "RemoveDns"))
            .variant<s::SetLogLevel>(
                "set_log_level",
                kind<s::SetLogLevel>(T, "SetLogLevel").field("level", &s::SetLogLevel::level))
            .variant<s::SaveDnsProvider>(
                "save_dns_provider", kind<s::SaveDnsProvider>(T, "SaveDnsProvider")
                                         .field("id", &s::SaveDnsProvider::id)
                                         .field("name", &s::SaveDnsProvider::name)
                                         .field("credentials", &s::SaveDnsProvider::credentials))
            .variant<s::TestDnsProvider>(
                "test_dns_provider",
                kind<s::TestDnsProvider>(T, "TestDnsProvider").field("id", &s::TestDnsProvider::id))
            .variant<s::RemoveDnsProvider>("remove_dns_provider",
                                           kind<s::RemoveDnsProvider>(T, "RemoveDnsProvider")
                                               .field("id", &s::RemoveDnsProvider::id))
            .variant<s::ReregisterAcmeAccount>(
                "reregister_acme_account",
                kind<s::ReregisterAcmeAccount>(T, "ReregisterAcmeAccount")
                    .field("id", &s::ReregisterAcmeAccount::id))
            .variant<s::DeleteAcmeAccount>(
                "delete_acme_account",
                kind<s::DeleteAcmeAccount>(T, "DeleteAcmeAccount")
                    .field("id", &s::DeleteAcmeAccount::id)
                    .field("confirm_email", &s::DeleteAcmeAccount::confirm_email))
            .variant<s::AddAcmeDomain>("add_acme_domain",
                                       kind<s::AddAcmeDomain>(T, "AddAcmeDomain")
                                           .field("domain", &s::AddAcmeDomain::domain))
            .variant<s::RemoveAcmeDomain>("remove_acme_domain",
                                          kind<s::RemoveAcmeDomain>(T, "RemoveAcmeDomain")
                                              .field("domain", &s::RemoveAcmeDomain::domain))
            .variant<s::CreateRenewalProfile>(
                "create_renewal_profile", kind<s::CreateRenewalProfile>(T, "CreateRenewalProfile")
                                              .field("profile", &s::CreateRenewalProfile::profile))
            .variant<s::UpdateRenewalProfile>(
                "update_renewal_profile", kind<s::UpdateRenewalProfile>(T, "UpdateRenewalProfile")
                                              .field("id", &s::UpdateRenewalProfile::id)
                                              .field("profile", &s::UpdateRenewalProfile::profile))
            .variant<s::DeleteRenewalProfile>(
                "delete_renewal_profile", kind<s::DeleteRenewalProfile>(T, "DeleteRenewalProfile")
                                              .field("id", &s::DeleteRenewalProfile::id))
            .variant<s::SaveVeskoRestUrl>("save_vesko_rest_url",
                                          kind<s::SaveVeskoRestUrl>(T, "SaveVeskoRestUrl")
                                              .field("url", &s::SaveVeskoRestUrl::url))
            .variant<s::SaveVeskoNatsUrl>("save_vesko_nats_url",
                                          kind<s::SaveVeskoNatsUrl>(T, "SaveVeskoNatsUrl")
                                              .field("url", &s::SaveVeskoNatsUrl::url))
            .variant<s::SaveVeskoNatsMonitorUrl>(
                "save_vesko_nats_monitor_url",
                kind<s::SaveVeskoNatsMonitorUrl>(T, "SaveVeskoNatsMonitorUrl")
                    .field("url", &s::SaveVeskoNatsMonitorUrl::url))
            .variant<s::SaveAdvertisedHosts>("save_advertised_hosts",
                                             kind<s::SaveAdvertisedHosts>(T, "SaveAdvertisedHosts")
                                                 .field("hosts", &s::SaveAdvertisedHosts::hosts))
            .variant<s::SaveNotificationHook>(
                "save_notification_hook",
                kind<s::SaveNotificationHook>(T, "SaveNotificationHook")
                    .optional("url", &s::SaveNotificationHook::url)
                    .optional("min_severity", &s::SaveNotificationHook::min_severity))
            .variant<s::BackupNow>("backup_now", kind<s::BackupNow>(T, "BackupNow"))
            .variant<s::RestoreBackup>("restore_backup",
                                       kind<s::RestoreBackup>(T, "RestoreBackup")
                                           .field("path", &s::RestoreBackup::path)
                                           .field("confirmation", &s::RestoreBackup::confirmation)
                                           .defaulted("accept_other_installation",
                                                      &s::RestoreBackup::accept_other_installation)
                                           .defaulted("accept_raised_operator",
                                                      &s::RestoreBackup::accept_raised_operator))
            .variant<s::SaveBackupConfig>(
                "save_backup_config",
                kind<s::SaveBackupConfig>(T, "SaveBackupConfig")
                    .field("backup_dir", &s::SaveBackupConfig::backup_dir)
                    .field("schedule_enabled", &s::SaveBackupConfig::schedule_enabled)
                    .field("schedule_interval_hours", &s::SaveBackupConfig::schedule_interval_hours)
                    .field("retention_keep_count", &s::SaveBackupConfig::retention_keep_count)
                    .optional("passphrase", &s::SaveBackupConfig::passphrase))
            .variant<s::SaveRetentionConfig>(
                "save_retention_config",
                kind<s::SaveRetentionConfig>(T, "SaveRetentionConfig")
                    .field("scans_keep_per_vantage",
                           &s::SaveRetentionConfig::scans_keep_per_vantage)
                    .field("scans_max_age_days", &s::SaveRetentionConfig::scans_max_age_days))
            .variant<s::SetProviderEab>("set_provider_eab",
                                        kind<s::SetProviderEab>(T, "SetProviderEab")
                                            .field("provider_id", &s::SetProviderEab::provider_id)
                                            .field("eab_kid", &s::SetProviderEab::eab_kid)
                                            .field("eab_hmac", &s::SetProviderEab::eab_hmac))
            .variant<s::ClearProviderEab>(
                "clear_provider_eab", kind<s::ClearProviderEab>(T, "ClearProviderEab")
                                          .field("provider_id", &s::ClearProviderEab::provider_id))
            .variant<s::FetchProviderEab>(
                "fetch_provider_eab", kind<s::FetchProviderEab>(T, "FetchProviderEab")
                                          .field("provider_id", &s::FetchProviderEab::provider_id)
                                          .field("email", &s::FetchProviderEab::email))
            .variant<s::AddCustomAcmeProvider>(
                "add_custom_acme_provider",
                kind<s::AddCustomAcmeProvider>(T, "AddCustomAcmeProvider")
                    .field("id", &s::AddCustomAcmeProvider::id)
                    .field("display_name", &s::AddCustomAcmeProvider::display_name)
                    .field("directory_url", &s::AddCustomAcmeProvider::directory_url)
                    .optional("staging_directory_url",
                              &s::AddCustomAcmeProvider::staging_directory_url)
                    .field("caa_issuer_domain", &s::AddCustomAcmeProvider::caa_issuer_domain)
                    .field("requires_eab", &s::AddCustomAcmeProvider::requires_eab))
            .variant<s::DeleteAcmeProvider>("delete_acme_provider",
                                            kind<s::DeleteAcmeProvider>(T, "DeleteAcmeProvider")
                                                .field("id", &s::DeleteAcmeProvider::id));
    return t;
}

// Looks the name up by the position of the held alternative, without reading its fields, so no
// credential from the action can reach the result. The returned view points to a string literal
// and outlives the action.
std::string_view audit_kind(const SettingsAction& action) {
    // Entries must stand in the order of the alternatives in SettingsAction. SetLogLevel is the
    // sixth alternative, so index() gives 5 and kAudit[5] is "settings_log_level_set". The names
    // cannot be derived from the tags: "restore_backup" is recorded as "backup_restore_attempted".
    static constexpr std::array<std::string_view, 30> kAudit = {
        "settings_dns_cloudflare_saved",
        "settings_dns_route53_saved",
        "settings_dns_gcloud_saved",
        "settings_dns_tested",
        "settings_dns_removed",
        "settings_log_level_set",
        "settings_dns_provider_saved",
        "settings_dns_provider_tested",
        "settings_dns_provider_removed",
        "settings_acme_account_reregistered",
        "acme_account_deleted",
        "settings_acme_domain_added",
        "settings_acme_domain_removed",
        "settings_renewal_profile_created",
        "settings_renewal_profile_updated",
        "settings_renewal_profile_deleted",
        "settings_vesko_rest_url_saved",
        "settings_vesko_nats_url_saved",
        "settings_vesko_nats_monitor_url_saved",
        "settings_advertised_hosts_saved",
        "settings_notification_hook_saved",
        "backup_created",
        "backup_restore_attempted",
        "backup_config_changed",
        "settings_retention_saved",
        "settings_acme_provider_eab_set",
        "settings_acme_provider_eab_cleared",
        "settings_acme_provider_eab_fetched",
        "settings_acme_provider_added",
        "settings_acme_provider_removed",
    };
    // Stops the build when an alternative is added or removed without resizing the table. It
    // compares only the sizes: two swapped names pass, and so does a list shorter than the
    // declared 30, whose last entries would be empty views.
    static_assert(kAudit.size() == std::variant_size_v<SettingsAction>);
    // The action must hold a value. A variant left valueless by an exception reports variant_npos,
    // which is not an index into this table.
    return kAudit[action.index()];
}

// Qualified with vesko_action:: for the same lookup reason as the Settings table. No audit table
// is indexed by this variant here, so its order matters only to code that uses index() itself.
const json::Tagged<VeskoAction>& vesko_action::json_description(json::tag<VeskoAction>) {
    namespace v = vesko_action;
    constexpr const char* T = "VeskoAction";
    // ScanNow and Delete have no fields, so {"action": "delete"} is a complete body and the target
    // has to come from elsewhere in the request. The two serving kinds list hostname and port
    // alike, so a declaration can be retracted by changing the tag alone. Their port is an
    // unsigned 16-bit member and can hold 65535 at most. The scan interval is text, which this
    // table does not interpret.
    static const auto t =
        json::Tagged<VeskoAction>(T, "action")
            .variant<v::Rename>("rename",
                                kind<v::Rename>(T, "Rename").field("name", &v::Rename::name))
            .variant<v::ScanNow>("scan_now", kind<v::ScanNow>(T, "ScanNow"))
            .variant<v::Delete>("delete", kind<v::Delete>(T, "Delete"))
            .variant<v::SetScanInterval>("set_scan_interval",
                                         kind<v::SetScanInterval>(T, "SetScanInterval")
                                             .field("interval", &v::SetScanInterval::interval))
            .variant<v::DeclareServing>("declare_serving",
                                        kind<v::DeclareServing>(T, "DeclareServing")
                                            .field("hostname", &v::DeclareServing::hostname)
                                            .field("port", &v::DeclareServing::port))
            .variant<v::RetractServing>("retract_serving",
                                        kind<v::RetractServing>(T, "RetractServing")
                                            .field("hostname", &v::RetractServing::hostname)
                                            .field("port", &v::RetractServing::port));
    return t;
}

// The variant has a single alternative, but the body still goes through a Tagged table and must
// name its action. Further kinds can be added without changing the form of existing bodies.
const json::Tagged<PolicyAction>& policy_action::json_description(json::tag<PolicyAction>) {
    namespace p = policy_action;
    constexpr const char* T = "PolicyAction";
    // The id and status are required; a body without "note" leaves the optional empty. The status
    // is accepted as any string at this stage, so whoever handles the action has to decide which
    // values it knows.
    static const auto t =
        json::Tagged<PolicyAction>(T, "action")
            .variant<p::UpdateDivergence>("update_divergence",
                                          kind<p::UpdateDivergence>(T, "UpdateDivergence")
                                              .field("id", &p::UpdateDivergence::id)
                                              .field("status", &p::UpdateDivergence::status)
                                              .optional("note", &p::UpdateDivergence::note));
    return t;
}

}  // namespace api::ui::dto
