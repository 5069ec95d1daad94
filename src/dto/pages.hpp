/*
 * Plain data structs that a route handler fills and json::write then turns into JSON text by
 * walking each struct's json_fields tuple of key and member pairs. Row types stand before the page
 * types that hold them, by value or in vectors, so one page object owns its whole answer and
 * shares no state with another. Nothing here computes, checks or converts: counts, times, flags
 * and enumeration names have to be right before the write. The key order comes from the tuple, not
 * from the struct, and a member left out of the tuple compiles but never reaches the reader.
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
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/provider_facts.hpp"
#include "core/json/fields.hpp"
#include "crypto/posture.hpp"
#include "dto/crypto_posture_dto.hpp"
#include "dto/manage_view.hpp"
#include "dto/requests.hpp"

namespace api::ui::dto {

// ---- Activity ----
struct SeverityCounts {
    // The zero defaults matter: a severity with no events is still written, as 0, so readers find
    // all four keys. With two errors and nothing else the object is
    // {"info":0,"success":0,"warning":0,"error":2}.
    std::int32_t info = 0;
    std::int32_t success = 0;
    std::int32_t warning = 0;
    std::int32_t error = 0;
    // Has to stay below the members. A static constexpr initializer inside a class sees only names
    // declared before it, so a pointer to a member declared further down would not compile.
    static constexpr auto json_fields = std::tuple{json::field("info", &SeverityCounts::info),
                                                   json::field("success", &SeverityCounts::success),
                                                   json::field("warning", &SeverityCounts::warning),
                                                   json::field("error", &SeverityCounts::error)};
};
struct ActivityEntry {
    std::string id;
    // Times in these structs are text, so the filler picks the format and the writer passes it on
    // as it is.
    std::string timestamp;
    // Held as text, not as an enumeration, so the filler converts to the lower snake case name
    // first. A misspelt value would go out unnoticed, since the type accepts any string.
    std::string severity;
    std::string category;
    std::string message;
    // Optional because an entry need not concern a host. An empty optional is written as null,
    // while an empty string would be written as "", which readers can tell apart.
    std::optional<std::string> hostname;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &ActivityEntry::id),
                   json::field("timestamp", &ActivityEntry::timestamp),
                   json::field("severity", &ActivityEntry::severity),
                   json::field("category", &ActivityEntry::category),
                   json::field("message", &ActivityEntry::message),
                   json::field("hostname", &ActivityEntry::hostname)};
};
struct ActivityMonitor {
    std::int32_t active_count = 0;
    // ordered_json keeps keys in the order they were inserted; plain nlohmann::json would sort
    // them by name and change the report's layout. Left unset, it holds JSON null, so the key is
    // still written.
    nlohmann::ordered_json health;  // the health report as it writes itself
    // Set apart from events and not counted from them. If the filler cuts the list to, say, 50
    // entries, the four counts may still add up to 120.
    SeverityCounts severity_counts;
    std::vector<ActivityEntry> events;
    static constexpr auto json_fields =
        std::tuple{json::field("active_count", &ActivityMonitor::active_count),
                   json::field("health", &ActivityMonitor::health),
                   json::field("severity_counts", &ActivityMonitor::severity_counts),
                   json::field("events", &ActivityMonitor::events)};
};

// ---- Veskos ----
struct VeskoSummary {
    std::string id;
    std::string name;
    std::string status;
    // This and the two addresses below are separate optionals, so one can be null while another
    // has a value. Readers have to test each of them.
    std::optional<std::string> last_seen;
    std::optional<std::string> enrolled_from_ip;
    std::optional<std::string> last_seen_from_ip;
    std::int32_t endpoint_count = 0;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &VeskoSummary::id),
                   json::field("name", &VeskoSummary::name),
                   json::field("status", &VeskoSummary::status),
                   json::field("last_seen", &VeskoSummary::last_seen),
                   json::field("enrolled_from_ip", &VeskoSummary::enrolled_from_ip),
                   json::field("last_seen_from_ip", &VeskoSummary::last_seen_from_ip),
                   json::field("endpoint_count", &VeskoSummary::endpoint_count)};
};
struct VeskosPage {
    // Both numbers are set by the filler, not taken from the size or the status texts of veskos.
    // Whoever filters or shortens the list decides whether they still describe the whole set.
    std::int32_t total = 0;
    std::int32_t active = 0;
    std::vector<VeskoSummary> veskos;
    static constexpr auto json_fields = std::tuple{json::field("total", &VeskosPage::total),
                                                   json::field("active", &VeskosPage::active),
                                                   json::field("veskos", &VeskosPage::veskos)};
};
struct VeskoHook {
    std::string event;
    std::string path;
    std::string sha256;
    // The mode text and the two flags below are carried side by side and nothing here derives one
    // from another, so the filler has to keep them in agreement.
    std::string mode;
    bool executable = false;
    bool unsafe_permissions = false;
    static constexpr auto json_fields =
        std::tuple{json::field("event", &VeskoHook::event),
                   json::field("path", &VeskoHook::path),
                   json::field("sha256", &VeskoHook::sha256),
                   json::field("mode", &VeskoHook::mode),
                   json::field("executable", &VeskoHook::executable),
                   json::field("unsafe_permissions", &VeskoHook::unsafe_permissions)};
};
struct VeskoDetail {
    // Nested under its own key, not flattened: a reader finds the id at vesko.id, not at the top
    // level. A key added to VeskoSummary therefore shows up both here and in the list of
    // VeskosPage.
    VeskoSummary vesko;
    std::optional<std::string> certificate_fingerprint;
    std::optional<std::string> enrolled_at;
    std::vector<VeskoHook> hooks;
    std::vector<std::string> endpoints;
    std::vector<VeskoCommandEntry> recent_commands;
    // The two intervals are optional texts and the flag below is a separate value, not a
    // comparison made here. With both intervals null the flag still reads false unless the filler
    // sets it, so null and null does not count as converged by itself.
    std::optional<std::string> scan_interval;
    std::optional<std::string> scan_interval_running;
    bool scan_interval_converged = false;
    static constexpr auto json_fields =
        std::tuple{json::field("vesko", &VeskoDetail::vesko),
                   json::field("certificate_fingerprint", &VeskoDetail::certificate_fingerprint),
                   json::field("enrolled_at", &VeskoDetail::enrolled_at),
                   json::field("hooks", &VeskoDetail::hooks),
                   json::field("endpoints", &VeskoDetail::endpoints),
                   json::field("recent_commands", &VeskoDetail::recent_commands),
                   json::field("scan_interval", &VeskoDetail::scan_interval),
                   json::field("scan_interval_running", &VeskoDetail::scan_interval_running),
                   json::field("scan_interval_converged", &VeskoDetail::scan_interval_converged)};
};
struct VeskoEnrollment {
    std::string name;
    // Written in the clear as part of the answer, so any log or cache that keeps the written text
    // keeps the token too.
    std::string token;
    std::string ca_fingerprint;
    std::string install_command;
    // A duration, not a point in time, unlike the expires_at texts of the MCP token types. A
    // reader has to count from when the answer was made: 900 means fifteen minutes from then, and
    // a stored copy goes stale.
    std::int32_t expires_in_seconds = 0;
    static constexpr auto json_fields = std::tuple{
        json::field("name", &VeskoEnrollment::name), json::field("token", &VeskoEnrollment::token),
        json::field("ca_fingerprint", &VeskoEnrollment::ca_fingerprint),
        json::field("install_command", &VeskoEnrollment::install_command),
        json::field("expires_in_seconds", &VeskoEnrollment::expires_in_seconds)};
};

// ---- Settings ----
struct DnsProviderSummary {
    // Holds names, one time and the profiles only; there is no member for credentials, so the
    // written answer has no place for them.
    std::string id;
    std::string name;
    std::string provider;
    std::string updated_at;
    std::vector<std::string> profile_names;
    static constexpr auto json_fields = std::tuple{
        json::field("id", &DnsProviderSummary::id), json::field("name", &DnsProviderSummary::name),
        json::field("provider", &DnsProviderSummary::provider),
        json::field("updated_at", &DnsProviderSummary::updated_at),
        json::field("profile_names", &DnsProviderSummary::profile_names)};
};
struct AcmeAccountSummary {
    std::string id;
    std::string email;
    std::string environment;
    // Optional here, while DnsProviderSummary::updated_at is plain text. Code that handles both
    // lists must expect null only from this one.
    std::optional<std::string> updated_at;
    std::vector<std::string> profile_names;
    // Sent together with the name below, so a reader can show the provider of an account without
    // searching the provider list.
    std::string provider_id;
    std::string provider_name;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &AcmeAccountSummary::id),
                   json::field("email", &AcmeAccountSummary::email),
                   json::field("environment", &AcmeAccountSummary::environment),
                   json::field("updated_at", &AcmeAccountSummary::updated_at),
                   json::field("profile_names", &AcmeAccountSummary::profile_names),
                   json::field("provider_id", &AcmeAccountSummary::provider_id),
                   json::field("provider_name", &AcmeAccountSummary::provider_name)};
};
// A provider's facts and whether its EAB secret is set (never the secret).
struct AcmeProviderSummary : acme::providers::AcmeProviderFacts {
    // The one member added to the inherited facts. Its place in the tuple is between eab_kid and
    // supports_ari, so the written order does not show which values come from the base.
    bool eab_secret_set = false;
    // The inherited members are named one by one, because the tuple does not pick up the base by
    // itself. A fact added to AcmeProviderFacts stays out of this answer until it gets a line
    // here, which also means nothing from the base is exposed by accident.
    static constexpr auto json_fields = std::tuple{
        json::field("id", &AcmeProviderSummary::id),
        json::field("display_name", &AcmeProviderSummary::display_name),
        json::field("builtin", &AcmeProviderSummary::builtin),
        json::field("directory_url", &AcmeProviderSummary::directory_url),
        json::field("staging_directory_url", &AcmeProviderSummary::staging_directory_url),
        json::field("caa_issuer_domain", &AcmeProviderSummary::caa_issuer_domain),
        json::field("requires_eab", &AcmeProviderSummary::requires_eab),
        json::field("eab_kid", &AcmeProviderSummary::eab_kid),
        json::field("eab_secret_set", &AcmeProviderSummary::eab_secret_set),
        json::field("supports_ari", &AcmeProviderSummary::supports_ari),
        json::field("dup_cert_limit", &AcmeProviderSummary::dup_cert_limit),
        json::field("dup_cert_window_days", &AcmeProviderSummary::dup_cert_window_days),
        json::field("required_key_family", &AcmeProviderSummary::required_key_family),
        json::field("eab_fetch_kind", &AcmeProviderSummary::eab_fetch_kind)};
};
// The members of RenewalProfileInput with `id` in front and `endpoints`
// at the end (written flat, as one object).
struct RenewalProfile {
    std::string id;
    // json::inlined puts these members straight into the surrounding object, so no key "fields"
    // appears. The result reads id, then the members of RenewalProfileInput, then endpoints. A
    // member of that type written as "id" or "endpoints" would give the object the same key twice,
    // and many JSON readers keep just one of them.
    RenewalProfileInput fields;
    std::vector<std::string> endpoints;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &RenewalProfile::id), json::inlined(&RenewalProfile::fields),
                   json::field("endpoints", &RenewalProfile::endpoints)};
};
struct SettingsPage {
    bool dns_configured = false;
    // A single optional name next to the full list below; nothing here ties the two together, nor
    // either of them to dns_configured.
    std::optional<std::string> dns_provider;
    std::vector<DnsProviderSummary> dns_providers;
    std::vector<std::string> acme_domains;
    std::vector<AcmeAccountSummary> acme_accounts;
    std::vector<AcmeProviderSummary> acme_providers;
    std::vector<RenewalProfile> renewal_profiles;
    std::optional<std::string> vesko_rest_url;
    // A configured REST URL the install commands do not use, and why.
    std::optional<std::string> vesko_rest_url_refused;
    // A second optional beside the refused URL, with no link enforced between them. The filler
    // sets both or neither, otherwise a reader shows a refusal without its reason.
    std::optional<std::string> vesko_rest_url_refused_reason;
    std::optional<std::string> vesko_nats_url;
    // Kept apart from vesko_nats_url so a reader can see both values when they differ. This one
    // may be null, but its source below is plain text and is written as "" when left unset, never
    // as null.
    std::optional<std::string> vesko_nats_url_effective;
    std::string vesko_nats_url_effective_source;
    std::optional<std::string> vesko_nats_monitor_url;
    std::vector<std::string> advertised_hosts;
    std::string advertised_hosts_source;
    // Tells only whether a hook is configured; the hook itself has no member in this answer.
    bool notification_hook_configured = false;
    std::string notification_min_severity;
    // The same kind of value goes out as "subject" in InternalCaPage, so the two pages cannot
    // share one reader for it.
    std::string ca_subject;
    std::string ca_url;
    // CryptoPostureDto is also a member of InternalCaPage, so a change to its keys alters both
    // answers.
    CryptoPostureDto crypto;
    std::string backup_dir;
    bool backup_schedule_enabled = false;
    // Written even when the schedule is off, so a reader should look at backup_schedule_enabled
    // before showing the hours. A 0 may be a stored setting or just the default; the type cannot
    // tell them apart.
    std::int32_t backup_schedule_hours = 0;
    std::int32_t backup_retention_keep_count = 0;
    bool backup_configured = false;
    // This and the error below are independent optionals: a time and an error can both be present,
    // and a null error with a null time does not mean a backup succeeded.
    std::optional<std::string> backup_last_at;
    std::optional<std::string> backup_last_error;
    std::int32_t scans_retention_keep_per_vantage = 0;
    std::int32_t scans_retention_max_age_days = 0;
    std::optional<std::string> scans_retention_last_sweep_at;
    // Reported for display; nothing in this struct enforces it. The default is false, so a filler
    // that forgets it shows too little rather than offering an action.
    bool can_delete_acme_accounts = false;
    // Same order as the members above, which lets the two lists be compared line by line. With
    // this many members that comparison is the practical way to notice one that was declared but
    // not listed.
    static constexpr auto json_fields = std::tuple{
        json::field("dns_configured", &SettingsPage::dns_configured),
        json::field("dns_provider", &SettingsPage::dns_provider),
        json::field("dns_providers", &SettingsPage::dns_providers),
        json::field("acme_domains", &SettingsPage::acme_domains),
        json::field("acme_accounts", &SettingsPage::acme_accounts),
        json::field("acme_providers", &SettingsPage::acme_providers),
        json::field("renewal_profiles", &SettingsPage::renewal_profiles),
        json::field("vesko_rest_url", &SettingsPage::vesko_rest_url),
        json::field("vesko_rest_url_refused", &SettingsPage::vesko_rest_url_refused),
        json::field("vesko_rest_url_refused_reason", &SettingsPage::vesko_rest_url_refused_reason),
        json::field("vesko_nats_url", &SettingsPage::vesko_nats_url),
        json::field("vesko_nats_url_effective", &SettingsPage::vesko_nats_url_effective),
        json::field("vesko_nats_url_effective_source",
                    &SettingsPage::vesko_nats_url_effective_source),
        json::field("vesko_nats_monitor_url", &SettingsPage::vesko_nats_monitor_url),
        json::field("advertised_hosts", &SettingsPage::advertised_hosts),
        json::field("advertised_hosts_source", &SettingsPage::advertised_hosts_source),
        json::field("notification_hook_configured", &SettingsPage::notification_hook_configured),
        json::field("notification_min_severity", &SettingsPage::notification_min_severity),
        json::field("ca_subject", &SettingsPage::ca_subject),
        json::field("ca_url", &SettingsPage::ca_url),
        json::field("crypto", &SettingsPage::crypto),
        json::field("backup_dir", &SettingsPage::backup_dir),
        json::field("backup_schedule_enabled", &SettingsPage::backup_schedule_enabled),
        json::field("backup_schedule_hours", &SettingsPage::backup_schedule_hours),
        json::field("backup_retention_keep_count", &SettingsPage::backup_retention_keep_count),
        json::field("backup_configured", &SettingsPage::backup_configured),
        json::field("backup_last_at", &SettingsPage::backup_last_at),
        json::field("backup_last_error", &SettingsPage::backup_last_error),
        json::field("scans_retention_keep_per_vantage",
                    &SettingsPage::scans_retention_keep_per_vantage),
        json::field("scans_retention_max_age_days", &SettingsPage::scans_retention_max_age_days),
        json::field("scans_retention_last_sweep_at", &SettingsPage::scans_retention_last_sweep_at),
        json::field("can_delete_acme_accounts", &SettingsPage::can_delete_acme_accounts)};
};

// ---- Logging ----
struct OstrelLogging {
    std::string sink;
    std::optional<std::string> unit;
    std::string level;
    // The filter at boot and the other filter are separate texts, so both can be shown after they
    // have come to differ. Neither is optional, so an unset one reads as "".
    std::string boot_filter;
    std::string filter;
    bool runtime_control = false;
    static constexpr auto json_fields =
        std::tuple{json::field("sink", &OstrelLogging::sink),
                   json::field("unit", &OstrelLogging::unit),
                   json::field("level", &OstrelLogging::level),
                   json::field("boot_filter", &OstrelLogging::boot_filter),
                   json::field("filter", &OstrelLogging::filter),
                   json::field("runtime_control", &OstrelLogging::runtime_control)};
};
struct VeskoLoggingHint {
    // Plain texts without optionals, and LoggingPage holds one such object rather than a list: the
    // hint is the same for the whole page, not one per Vesko.
    std::string journal_unit;
    std::string log_file;
    std::string level_flag;
    static constexpr auto json_fields =
        std::tuple{json::field("journal_unit", &VeskoLoggingHint::journal_unit),
                   json::field("log_file", &VeskoLoggingHint::log_file),
                   json::field("level_flag", &VeskoLoggingHint::level_flag)};
};
struct OperatorActionEntry {
    std::string id;
    std::string at;
    std::string actor;
    std::string event_type;
    // The target and the detail may each be null, while the actor and the event type are always
    // written as text.
    std::optional<std::string> target_id;
    std::optional<std::string> detail;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &OperatorActionEntry::id),
                   json::field("at", &OperatorActionEntry::at),
                   json::field("actor", &OperatorActionEntry::actor),
                   json::field("event_type", &OperatorActionEntry::event_type),
                   json::field("target_id", &OperatorActionEntry::target_id),
                   json::field("detail", &OperatorActionEntry::detail)};
};
struct LoggingPage {
    OstrelLogging ostrel;
    VeskoLoggingHint vesko;
    // Names offered to the reader as plain strings. Nothing here checks that OstrelLogging::level
    // is one of them, so a reader should cope with a current level that the list lacks.
    std::vector<std::string> levels;
    std::vector<OperatorActionEntry> recent_actions;
    static constexpr auto json_fields = std::tuple{
        json::field("ostrel", &LoggingPage::ostrel), json::field("vesko", &LoggingPage::vesko),
        json::field("levels", &LoggingPage::levels),
        json::field("recent_actions", &LoggingPage::recent_actions)};
};

// ---- Internal CA ----
struct InternalCaCertificate {
    std::string id;
    std::string common_name;
    // Text keeps a serial exact. Certificate serials can be up to 20 bytes long, and a reader that
    // stores JSON numbers as doubles loses digits above 2^53: 9007199254740993 would come back as
    // 9007199254740992.
    std::string serial;
    std::string not_after;
    // Says nothing about expiry. A certificate past its not_after can still read false here, so a
    // reader has to look at both values.
    bool revoked = false;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &InternalCaCertificate::id),
                   json::field("common_name", &InternalCaCertificate::common_name),
                   json::field("serial", &InternalCaCertificate::serial),
                   json::field("not_after", &InternalCaCertificate::not_after),
                   json::field("revoked", &InternalCaCertificate::revoked)};
};
struct InternalCaPage {
    std::string subject;
    std::string ca_url;
    CryptoPostureDto crypto;
    std::vector<InternalCaCertificate> certificates;
    // Issuing and revoking are two separate answers, and one may be true without the other.
    bool can_issue = false;
    bool can_revoke = false;
    static constexpr auto json_fields =
        std::tuple{json::field("subject", &InternalCaPage::subject),
                   json::field("ca_url", &InternalCaPage::ca_url),
                   json::field("crypto", &InternalCaPage::crypto),
                   json::field("certificates", &InternalCaPage::certificates),
                   json::field("can_issue", &InternalCaPage::can_issue),
                   json::field("can_revoke", &InternalCaPage::can_revoke)};
};

// ---- Access ----
struct AccessUser {
    std::string id;
    std::string username;
    std::string role;
    std::optional<std::string> last_login;
    static constexpr auto json_fields = std::tuple{
        json::field("id", &AccessUser::id), json::field("username", &AccessUser::username),
        json::field("role", &AccessUser::role), json::field("last_login", &AccessUser::last_login)};
};
struct McpTokenView {
    // Has no member for the token's secret; of the two MCP token types only McpTokenMinted carries
    // it. Adding it here would put it into each read of the Access page.
    std::string id;
    std::string label;
    std::string scope;
    std::string expires_at;
    std::string created_at;
    std::optional<std::string> last_used_at;
    // Independent of expires_at: a token that ran out without being revoked still reads false, so
    // a reader that wants usable tokens compares the time as well.
    bool revoked = false;
    std::optional<std::string> minted_by;  // the minting actor; null when unrecorded
    static constexpr auto json_fields =
        std::tuple{json::field("id", &McpTokenView::id),
                   json::field("label", &McpTokenView::label),
                   json::field("scope", &McpTokenView::scope),
                   json::field("expires_at", &McpTokenView::expires_at),
                   json::field("created_at", &McpTokenView::created_at),
                   json::field("last_used_at", &McpTokenView::last_used_at),
                   json::field("revoked", &McpTokenView::revoked),
                   json::field("minted_by", &McpTokenView::minted_by)};
};
struct AccessPage {
    std::vector<AccessUser> users;
    bool can_manage_users = false;
    std::vector<McpTokenView> mcp_tokens;
    static constexpr auto json_fields =
        std::tuple{json::field("users", &AccessPage::users),
                   json::field("can_manage_users", &AccessPage::can_manage_users),
                   json::field("mcp_tokens", &AccessPage::mcp_tokens)};
};
// Written as if through a generic object: members sorted by name.
struct McpTokenMinted {
    std::string id;
    std::string label;
    std::string scope;
    std::string expires_at;
    std::string token;  // the only time the secret is shown
    // Here the tuple order differs from the declared order on purpose: expires_at, id, label,
    // scope, token, though id is declared first. A new member goes to its alphabetical place in
    // this list, wherever it stands in the struct, or the sorted layout is lost.
    static constexpr auto json_fields = std::tuple{
        json::field("expires_at", &McpTokenMinted::expires_at),
        json::field("id", &McpTokenMinted::id), json::field("label", &McpTokenMinted::label),
        json::field("scope", &McpTokenMinted::scope), json::field("token", &McpTokenMinted::token)};
};

// ---- Policy ----
struct PolicyRow {
    std::string id;
    // Null for a row that names no host, so readers must not use it as the key of a row; id is the
    // member that is always written as text.
    std::optional<std::string> hostname;
    std::string category;
    std::string status;
    std::string summary;
    std::string occurred_at;
    static constexpr auto json_fields =
        std::tuple{json::field("id", &PolicyRow::id),
                   json::field("hostname", &PolicyRow::hostname),
                   json::field("category", &PolicyRow::category),
                   json::field("status", &PolicyRow::status),
                   json::field("summary", &PolicyRow::summary),
                   json::field("occurred_at", &PolicyRow::occurred_at)};
};
struct PolicyPage {
    // Filled separately from rows, and rows carry a status of their own. With five rows of which
    // two are open, the filler has to put 2 here; the size of the list would give 5.
    std::int32_t open_count = 0;
    std::vector<PolicyRow> rows;
    static constexpr auto json_fields = std::tuple{
        json::field("open_count", &PolicyPage::open_count), json::field("rows", &PolicyPage::rows)};
};

// Written by json::write (core/json/fields.hpp); to_text: api/ui/dto/text.hpp.

}  // namespace api::ui::dto
