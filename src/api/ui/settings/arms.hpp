#pragma once
// The arms of the Settings actions, one per kind, and the checks they
// share. An arm throws http::ApiError (or a core::Error, answered through
// the envelope) on failure; its changes are made when it returns.
#include <string>
#include <string_view>
#include <vector>

#include "auth/context.hpp"
#include "dto/requests.hpp"
#include "http/message.hpp"
#include "runtime/app_state.hpp"

namespace api::ui::settings {

namespace sa = dto::settings_action;

struct Caller {
    AppState& state;
    const ::auth::AuthContext& ctx;
};

// Each text non-empty after trimming, else 400 `message`.
void require_fields(const std::vector<std::string_view>& texts, const std::string& message);
// Trimmed, ASCII lower-case, 1-64 of letters, digits, '-', '_'; else 400
// "{label} must be 1-64 characters of letters, digits, '-' or '_'".
std::string normalized_slug(std::string_view value, std::string_view label);
// Characters (Unicode scalar values) of UTF-8 text.
std::size_t scalar_count(std::string_view text);
// A 400 of `message`, no state.
[[noreturn]] void refuse(std::string message);
// A service's refusal: 400 with the outermost text of its error.
[[noreturn]] void refuse_with_service_text(const std::exception& e);

// DNS providers.
void arm(Caller c, const sa::SaveCloudflareDns& a);
void arm(Caller c, const sa::SaveRoute53Dns& a);
void arm(Caller c, const sa::SaveGoogleCloudDns& a);
void arm(Caller c, const sa::TestDns& a);
void arm(Caller c, const sa::RemoveDns& a);
void arm(Caller c, const sa::SaveDnsProvider& a);
void arm(Caller c, const sa::TestDnsProvider& a);
void arm(Caller c, const sa::RemoveDnsProvider& a);

// Backups, restore and retention (all but retention write their own row).
void arm(Caller c, const sa::BackupNow& a);
void arm(Caller c, const sa::SaveBackupConfig& a);
void arm(Caller c, const sa::SaveRetentionConfig& a);

// The run-time log level (writes its own audit row).
void arm(Caller c, const sa::SetLogLevel& a);

// ACME accounts, allowlist and certificate providers.
void arm(Caller c, const sa::ReregisterAcmeAccount& a);
void arm(Caller c, const sa::DeleteAcmeAccount& a);
void arm(Caller c, const sa::AddAcmeDomain& a);
void arm(Caller c, const sa::RemoveAcmeDomain& a);
void arm(Caller c, const sa::SetProviderEab& a);
void arm(Caller c, const sa::ClearProviderEab& a);
void arm(Caller c, const sa::FetchProviderEab& a);
void arm(Caller c, const sa::AddCustomAcmeProvider& a);
void arm(Caller c, const sa::DeleteAcmeProvider& a);

// Vesko connection URLs, advertised hosts and the notification hook.
void arm(Caller c, const sa::SaveVeskoRestUrl& a);
void arm(Caller c, const sa::SaveVeskoNatsUrl& a);
void arm(Caller c, const sa::SaveVeskoNatsMonitorUrl& a);
void arm(Caller c, const sa::SaveAdvertisedHosts& a);
void arm(Caller c, const sa::SaveNotificationHook& a);

void arm(Caller c, const sa::UpdateRenewalProfile& a);
void arm(Caller c, const sa::DeleteRenewalProfile& a);
// Restore answers {"status":"ok"} and, when there are any, the accounts
// it took or left out and the commands it closed.
http::Response restore_backup(Caller c, const sa::RestoreBackup& a);
// Renewal profiles. Creation answers {"id":…,"status":"ok"} itself, after
// writing the generic row under `event_type`.
http::Response create_renewal_profile(Caller c, const sa::CreateRenewalProfile& a,
                                      std::string_view event_type);

}  // namespace api::ui::settings
