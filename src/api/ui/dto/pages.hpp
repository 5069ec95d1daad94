/*
 * Holds the value types for the read pages outside Manage and declares a write overload for each
 * struct. A page struct owns its parts by value, so once filled it can be written without reaching
 * back to where the data came from. The structs neither check nor compute, so related members such
 * as a count and its list must be filled consistently. Some types come from other headers: command
 * entries from the Manage views, profile fields from the requests and the crypto posture from its
 * own DTO header. A change to one of those also affects the pages here.
 */
#pragma once
// What the read routes of the Activity, Veskos, Settings, Logging,
// internal CA, Access and Policy pages answer, and a few action answers.
//
// Written only, with the rules of the Manage views: every member in
// declared order, absent values null, lists as arrays, enumerations by
// their lower snake case names. Written with to_text (text.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ui/dto/crypto_posture_dto.hpp"
#include "api/ui/dto/manage_view.hpp"
#include "api/ui/dto/requests.hpp"
#include "core/json/writer.hpp"
#include "crypto/posture.hpp"

namespace api::ui::dto {

// ---- Activity ----
struct SeverityCounts {
    // The counters start at 0, so a builder only has to touch the severities it meets.
    std::int32_t info = 0;
    std::int32_t success = 0;
    std::int32_t warning = 0;
    std::int32_t error = 0;
};
struct ActivityEntry {
    std::string id;
    std::string timestamp;
    std::string severity;
    std::string category;
    std::string message;
    std::optional<std::string> hostname;
};
struct ActivityMonitor {
    std::int32_t active_count = 0;
    // The ordered type keeps keys in insertion order, whereas plain nlohmann::json would sort them
    // by name and change the report's layout. Left unset it holds a JSON null.
    nlohmann::ordered_json health;  // the health report as it writes itself
    SeverityCounts severity_counts;
    std::vector<ActivityEntry> events;
};

// ---- Veskos ----
struct VeskoSummary {
    std::string id;
    std::string name;
    std::string status;
    std::optional<std::string> last_seen;
    std::optional<std::string> enrolled_from_ip;
    std::optional<std::string> last_seen_from_ip;
    std::int32_t endpoint_count = 0;
};
struct VeskosPage {
    // The totals are signed 32-bit values separate from the vector. A builder that counts with
    // size_t has to narrow the result, and must set the totals itself.
    std::int32_t total = 0;
    std::int32_t active = 0;
    std::vector<VeskoSummary> veskos;
};
struct VeskoHook {
    std::string event;
    std::string path;
    std::string sha256;
    std::string mode;
    bool executable = false;
    bool unsafe_permissions = false;
};
struct VeskoDetail {
    // Held by value and written as a nested object, so the detail repeats what the list page says
    // about the same entry.
    VeskoSummary vesko;
    std::optional<std::string> certificate_fingerprint;
    std::optional<std::string> enrolled_at;
    std::vector<VeskoHook> hooks;
    std::vector<std::string> endpoints;
    std::vector<VeskoCommandEntry> recent_commands;
    // Two separate optional strings, so one can be null while the other is known. The flag below
    // starts as false and has to be set by the builder.
    std::optional<std::string> scan_interval;
    std::optional<std::string> scan_interval_running;
    bool scan_interval_converged = false;
};
struct VeskoEnrollment {
    std::string name;
    // Holds the token in clear text. The members from here on match action_result::Enrollment,
    // which has no name, so a change to one usually concerns the other.
    std::string token;
    std::string ca_fingerprint;
    std::string install_command;
    std::int32_t expires_in_seconds = 0;
};

// ---- Settings ----
struct DnsProviderSummary {
    std::string id;
    std::string name;
    std::string provider;
    std::string updated_at;
    std::vector<std::string> profile_names;
};
struct AcmeAccountSummary {
    std::string id;
    std::string email;
    std::string environment;
    // Optional here but a plain string in DnsProviderSummary, so readers must expect null for
    // accounts only.
    std::optional<std::string> updated_at;
    std::vector<std::string> profile_names;
    std::string provider_id;
    std::string provider_name;
};
struct AcmeProviderSummary {
    std::string id;
    std::string display_name;
    bool builtin = false;
    std::string directory_url;
    std::optional<std::string> staging_directory_url;
    std::string caa_issuer_domain;
    bool requires_eab = false;
    std::optional<std::string> eab_kid;
    // Stands in for the secret, which has no member in this struct, so it cannot be written by
    // mistake.
    bool eab_secret_set = false;
    bool supports_ari = false;
    // Null means that no value is given, which is different from 0. The window below can be
    // missing independently.
    std::optional<std::int32_t> dup_cert_limit;
    std::optional<std::int32_t> dup_cert_window_days;
    std::optional<std::string> required_key_family;
    std::optional<std::string> eab_fetch_kind;
};
// The members of RenewalProfileInput with `id` in front and `endpoints`
// at the end (written flat, as one object).
struct RenewalProfile {
    std::string id;
    // Reuses the type from the request side, so an answer and a request share one set of fields.
    // Its writer lists the fields one by one and must be extended when that type grows.
    RenewalProfileInput fields;
    std::vector<std::string> endpoints;
};
struct SettingsPage {
    bool dns_configured = false;
    std::optional<std::string> dns_provider;
    std::vector<DnsProviderSummary> dns_providers;
    std::vector<std::string> acme_domains;
    std::vector<AcmeAccountSummary> acme_accounts;
    std::vector<AcmeProviderSummary> acme_providers;
    std::vector<RenewalProfile> renewal_profiles;
    std::optional<std::string> vesko_rest_url;
    // A configured REST URL the install commands do not use, and why.
    std::optional<std::string> vesko_rest_url_refused;
    std::optional<std::string> vesko_rest_url_refused_reason;
    std::optional<std::string> vesko_nats_url;
    std::optional<std::string> vesko_nats_url_effective;
    // A plain string, so it is written even when the effective URL above is null.
    std::string vesko_nats_url_effective_source;
    std::optional<std::string> vesko_nats_monitor_url;
    std::vector<std::string> advertised_hosts;
    std::string advertised_hosts_source;
    bool notification_hook_configured = false;
    std::string notification_min_severity;
    std::string ca_subject;
    std::string ca_url;
    // Held by value, so the complete type is needed here and a forward declaration would not do.
    CryptoPostureDto crypto;
    std::string backup_dir;
    bool backup_schedule_enabled = false;
    std::int32_t backup_schedule_hours = 0;
    std::int32_t backup_retention_keep_count = 0;
    bool backup_configured = false;
    // Time and error are independent optionals: setting one does not clear the other.
    std::optional<std::string> backup_last_at;
    std::optional<std::string> backup_last_error;
    std::int32_t scans_retention_keep_per_vantage = 0;
    std::int32_t scans_retention_max_age_days = 0;
    std::optional<std::string> scans_retention_last_sweep_at;
    bool can_delete_acme_accounts = false;
};

// ---- Logging ----
struct OstrelLogging {
    std::string sink;
    std::optional<std::string> unit;
    std::string level;
    std::string boot_filter;
    std::string filter;
    bool runtime_control = false;
};
struct VeskoLoggingHint {
    std::string journal_unit;
    std::string log_file;
    std::string level_flag;
};
struct OperatorActionEntry {
    std::string id;
    std::string at;
    std::string actor;
    std::string event_type;
    std::optional<std::string> target_id;
    // Free of structure as far as this type goes: one optional string, null when there is nothing
    // to add.
    std::optional<std::string> detail;
};
struct LoggingPage {
    OstrelLogging ostrel;
    VeskoLoggingHint vesko;
    std::vector<std::string> levels;
    std::vector<OperatorActionEntry> recent_actions;
};

// ---- Internal CA ----
struct InternalCaCertificate {
    std::string id;
    std::string common_name;
    std::string serial;
    std::string not_after;
    bool revoked = false;
};
struct InternalCaPage {
    std::string subject;
    std::string ca_url;
    CryptoPostureDto crypto;
    std::vector<InternalCaCertificate> certificates;
    // These two flags only inform the reader of the page. Nothing in this type enforces them, so
    // the routes that issue or revoke need their own check.
    bool can_issue = false;
    bool can_revoke = false;
};

// ---- Access ----
struct AccessUser {
    std::string id;
    std::string username;
    std::string role;
    std::optional<std::string> last_login;
};
struct McpTokenView {
    std::string id;
    std::string label;
    std::string scope;
    std::string expires_at;
    std::string created_at;
    // Null when no use is recorded, while the creation and expiry times are plain strings and
    // always written as such.
    std::optional<std::string> last_used_at;
    bool revoked = false;
};
struct AccessPage {
    std::vector<AccessUser> users;
    bool can_manage_users = false;
    std::vector<McpTokenView> mcp_tokens;
};
// Goes through a generic object first, so its members come sorted by name.
struct McpTokenMinted {
    // The order of the members here is not the order on the wire, so moving them does not change
    // the answer; the sequence in the writer decides.
    std::string id;
    std::string label;
    std::string scope;
    std::string expires_at;
    std::string token;  // the only time the secret is shown
};

// ---- Policy ----
struct PolicyRow {
    std::string id;
    std::optional<std::string> hostname;
    std::string category;
    std::string status;
    std::string summary;
    std::string occurred_at;
};
struct PolicyPage {
    // Separate from the size of rows and set by the builder, so it can count more than the rows
    // that are sent.
    std::int32_t open_count = 0;
    std::vector<PolicyRow> rows;
};

void write(json::Writer& out, const SeverityCounts& v);
void write(json::Writer& out, const ActivityEntry& v);
void write(json::Writer& out, const ActivityMonitor& v);
void write(json::Writer& out, const VeskoSummary& v);
void write(json::Writer& out, const VeskosPage& v);
void write(json::Writer& out, const VeskoHook& v);
void write(json::Writer& out, const VeskoDetail& v);
void write(json::Writer& out, const VeskoEnrollment& v);
// The two crypto types are declared in another header, but their writers belong to this overload
// set. Code that writes a posture needs this header and not just the one with the types.
void write(json::Writer& out, const CryptoComponentDto& v);
void write(json::Writer& out, const CryptoPostureDto& v);
void write(json::Writer& out, const DnsProviderSummary& v);
void write(json::Writer& out, const AcmeAccountSummary& v);
void write(json::Writer& out, const AcmeProviderSummary& v);
void write(json::Writer& out, const RenewalDeployWindow& v);
void write(json::Writer& out, const RenewalProfile& v);
void write(json::Writer& out, const SettingsPage& v);
void write(json::Writer& out, const OstrelLogging& v);
void write(json::Writer& out, const VeskoLoggingHint& v);
void write(json::Writer& out, const OperatorActionEntry& v);
void write(json::Writer& out, const LoggingPage& v);
void write(json::Writer& out, const InternalCaCertificate& v);
void write(json::Writer& out, const InternalCaPage& v);
void write(json::Writer& out, const AccessUser& v);
void write(json::Writer& out, const McpTokenView& v);
void write(json::Writer& out, const AccessPage& v);
// The one overload here whose key order differs from the member order of its struct.
void write(json::Writer& out, const McpTokenMinted& v);
void write(json::Writer& out, const PolicyRow& v);
void write(json::Writer& out, const PolicyPage& v);

}  // namespace api::ui::dto
