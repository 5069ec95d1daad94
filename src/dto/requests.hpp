#pragma once
// Bodies of the operator pages' action routes (besides ManageAction and
// AccessAction): one JSON object tagged by "action", or an array of the tag
// and the kind's fields in declared order. Members a kind does not know are
// skipped (only RenewalDeployWindow refuses them); a member given twice, a
// missing field and an unknown tag are refused with the reader's texts.
//
// Each variant keeps the position of its kind in the action table; the
// Settings audit table (audit_kind) is indexed by it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json/fields.hpp"
#include "acme/providers.hpp"
#include "core/json/read.hpp"
#include "dns_providers/credentials.hpp"

namespace api::ui::dto {

// The credentials of save_dns_provider (tag "provider"): the DNS
// providers' own configuration type.
using DnsProviderCredentials = dns_providers::DnsProviderCredentials;

// ---- renewal profile input ----
struct RenewalDeployWindow {
    std::vector<std::string> days;
    std::string start;
    std::string end;
    static constexpr auto json_fields =
        std::tuple{json::field("days", &RenewalDeployWindow::days),
                   json::field("start", &RenewalDeployWindow::start),
                   json::field("end", &RenewalDeployWindow::end)};
};
const json::Record<RenewalDeployWindow>& json_description(json::tag<RenewalDeployWindow>);

// The provider a profile without one uses.
std::string default_provider_id();

struct RenewalProfileInput {
    std::string name;
    std::string email;
    bool staging = false;
    std::string issuance_path;
    std::string delivery_mode;
    bool keep_private_key = false;
    bool ari_enabled = false;
    std::int16_t renewal_window_pct = 0;
    std::optional<RenewalDeployWindow> deploy_window;
    bool respect_deploy_window = false;
    std::int16_t max_retries = 0;
    std::string key_type;
    std::string preferred_chain;
    std::string san_policy;
    std::string provider_id = default_provider_id();
    std::optional<std::string> dns_provider_id;
    static constexpr auto json_fields = std::tuple{
        json::field("name", &RenewalProfileInput::name),
        json::field("email", &RenewalProfileInput::email),
        json::field("staging", &RenewalProfileInput::staging),
        json::field("issuance_path", &RenewalProfileInput::issuance_path),
        json::field("delivery_mode", &RenewalProfileInput::delivery_mode),
        json::field("keep_private_key", &RenewalProfileInput::keep_private_key),
        json::field("ari_enabled", &RenewalProfileInput::ari_enabled),
        json::field("renewal_window_pct", &RenewalProfileInput::renewal_window_pct),
        json::field("deploy_window", &RenewalProfileInput::deploy_window),
        json::field("respect_deploy_window", &RenewalProfileInput::respect_deploy_window),
        json::field("max_retries", &RenewalProfileInput::max_retries),
        json::field("key_type", &RenewalProfileInput::key_type),
        json::field("preferred_chain", &RenewalProfileInput::preferred_chain),
        json::field("san_policy", &RenewalProfileInput::san_policy),
        json::field("provider_id", &RenewalProfileInput::provider_id),
        json::field("dns_provider_id", &RenewalProfileInput::dns_provider_id)};
};
const json::Record<RenewalProfileInput>& json_description(json::tag<RenewalProfileInput>);

// ---- POST /manage/endpoints ----
struct AddEndpointRequest {
    std::string hostname;
    std::int32_t port = 0;
    std::string profile_id;
    std::string agent_id;
    std::vector<std::string> additional_names;
};
const json::Record<AddEndpointRequest>& json_description(json::tag<AddEndpointRequest>);

// ---- SettingsAction ----
namespace settings_action {
struct SaveCloudflareDns {
    std::string api_token;
    std::string zone_id;
};
struct SaveRoute53Dns {
    std::string access_key_id;
    std::string secret_access_key;
    std::string hosted_zone_id;
    std::string region;
};
struct SaveGoogleCloudDns {
    std::string project_id;
    std::string managed_zone;
    std::string service_account_json;
};
struct TestDns {};
struct RemoveDns {};
struct SetLogLevel {
    std::string level;
};
struct SaveDnsProvider {
    std::string id;
    std::string name;
    DnsProviderCredentials credentials;
};
struct TestDnsProvider {
    std::string id;
};
struct RemoveDnsProvider {
    std::string id;
};
struct ReregisterAcmeAccount {
    std::string id;
};
struct DeleteAcmeAccount {
    std::string id;
    std::string confirm_email;
};
struct AddAcmeDomain {
    std::string domain;
};
struct RemoveAcmeDomain {
    std::string domain;
};
struct CreateRenewalProfile {
    RenewalProfileInput profile;
};
struct UpdateRenewalProfile {
    std::string id;
    RenewalProfileInput profile;
};
struct DeleteRenewalProfile {
    std::string id;
};
struct SaveVeskoRestUrl {
    std::string url;
};
struct SaveVeskoNatsUrl {
    std::string url;
};
struct SaveVeskoNatsMonitorUrl {
    std::string url;
};
struct SaveAdvertisedHosts {
    std::vector<std::string> hosts;
};
struct SaveNotificationHook {
    std::optional<std::string> url;  // a local command, never shown again
    std::optional<std::string> min_severity;
};
struct BackupNow {};
struct RestoreBackup {
    std::string path;
    std::string confirmation;
    // A backup of another installation, or one that would raise the
    // operator's own role, is restored only when confirmed.
    bool accept_other_installation = false;
    bool accept_raised_operator = false;
};
struct SaveBackupConfig {
    std::string backup_dir;
    bool schedule_enabled = false;
    std::int32_t schedule_interval_hours = 0;
    std::int32_t retention_keep_count = 0;
    std::optional<std::string> passphrase;  // secret
};
struct SaveRetentionConfig {
    std::int32_t scans_keep_per_vantage = 0;
    std::int32_t scans_max_age_days = 0;
};
struct SetProviderEab {
    std::string provider_id;
    std::string eab_kid;   // secret
    std::string eab_hmac;  // secret
};
struct ClearProviderEab {
    std::string provider_id;
};
struct FetchProviderEab {
    std::string provider_id;
    std::string email;
};
// The form carries exactly what a custom provider is made of.
using AddCustomAcmeProvider = acme::providers::CustomProviderSpec;
struct DeleteAcmeProvider {
    std::string id;
};
}  // namespace settings_action

using SettingsAction =
    std::variant<settings_action::SaveCloudflareDns, settings_action::SaveRoute53Dns,
                 settings_action::SaveGoogleCloudDns, settings_action::TestDns,
                 settings_action::RemoveDns, settings_action::SetLogLevel,
                 settings_action::SaveDnsProvider, settings_action::TestDnsProvider,
                 settings_action::RemoveDnsProvider, settings_action::ReregisterAcmeAccount,
                 settings_action::DeleteAcmeAccount, settings_action::AddAcmeDomain,
                 settings_action::RemoveAcmeDomain, settings_action::CreateRenewalProfile,
                 settings_action::UpdateRenewalProfile, settings_action::DeleteRenewalProfile,
                 settings_action::SaveVeskoRestUrl, settings_action::SaveVeskoNatsUrl,
                 settings_action::SaveVeskoNatsMonitorUrl, settings_action::SaveAdvertisedHosts,
                 settings_action::SaveNotificationHook, settings_action::BackupNow,
                 settings_action::RestoreBackup, settings_action::SaveBackupConfig,
                 settings_action::SaveRetentionConfig, settings_action::SetProviderEab,
                 settings_action::ClearProviderEab, settings_action::FetchProviderEab,
                 settings_action::AddCustomAcmeProvider, settings_action::DeleteAcmeProvider>;
// Found by argument-dependent lookup through the alternatives' namespace.
namespace settings_action {
const json::Tagged<SettingsAction>& json_description(json::tag<SettingsAction>);
}  // namespace settings_action

// The audit event type a Settings action is recorded under; by kind only.
std::string_view audit_kind(const SettingsAction& action);

// ---- VeskoAction ----
namespace vesko_action {
struct Rename {
    std::string name;
};
struct ScanNow {};
struct Delete {};
struct SetScanInterval {
    std::string interval;
};
struct DeclareServing {
    std::string hostname;
    std::uint16_t port = 0;
};
struct RetractServing {
    std::string hostname;
    std::uint16_t port = 0;
};
}  // namespace vesko_action
using VeskoAction = std::variant<vesko_action::Rename, vesko_action::ScanNow, vesko_action::Delete,
                                 vesko_action::SetScanInterval, vesko_action::DeclareServing,
                                 vesko_action::RetractServing>;
// Also read from MCP tool arguments with json::from_value<VeskoAction>.
// Found by argument-dependent lookup through the alternatives' namespace.
namespace vesko_action {
const json::Tagged<VeskoAction>& json_description(json::tag<VeskoAction>);
}  // namespace vesko_action

// InternalCaAction: api/ui/internal_ca_dto.hpp.

// ---- PolicyAction ----
namespace policy_action {
struct UpdateDivergence {
    std::string id;
    std::string status;
    std::optional<std::string> note;  // read, never stored
};
}  // namespace policy_action
using PolicyAction = std::variant<policy_action::UpdateDivergence>;
// Found by argument-dependent lookup through the alternatives' namespace.
namespace policy_action {
const json::Tagged<PolicyAction>& json_description(json::tag<PolicyAction>);
}  // namespace policy_action

}  // namespace api::ui::dto
