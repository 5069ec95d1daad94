/*
 * Turns the page values into JSON, one write overload per struct, by sending keys and values
 * straight to the json::Writer without building a document first. Each overload opens one object,
 * writes its members in a fixed order and closes it, so it can serve both as a whole answer and as
 * the value after a key. Page overloads call the smaller ones for nested structs and pass vectors
 * to list. The key strings and their order are the format clients see, and no key is skipped when
 * a value is missing. All state is in the writer, so begin_object and end_object must stay paired
 * in each overload.
 */
#include "api/ui/dto/pages.hpp"

#include "api/ui/dto/write_support.hpp"

namespace api::ui::dto {
using detail::list;
using detail::nullable;

// A default value gives {"info":0,"success":0,"warning":0,"error":0}: zero counts are written, not
// left out.
void write(json::Writer& out, const SeverityCounts& v) {
    out.begin_object();
    out.key("info").value(v.info);
    out.key("success").value(v.success);
    out.key("warning").value(v.warning);
    out.key("error").value(v.error);
    out.end_object();
}

void write(json::Writer& out, const ActivityEntry& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("timestamp").value(v.timestamp);
    out.key("severity").value(v.severity);
    out.key("category").value(v.category);
    out.key("message").value(v.message);
    // An entry without a host still gets this key, with null as its value, so readers can rely on
    // the same six keys in each entry.
    out.key("hostname").value(v.hostname);
    out.end_object();
}

void write(json::Writer& out, const ActivityMonitor& v) {
    out.begin_object();
    out.key("active_count").value(v.active_count);
    // The report is already JSON, so its dumped text goes in as it is. Passing that text to value
    // would write it as one quoted string. Because raw text is inserted, it has to be exactly one
    // complete JSON value, or the surrounding object breaks.
    out.key("health").raw(json::dump(v.health));
    // A key on its own leaves the object waiting for a value, and the nested write on the next
    // line supplies it. The two lines belong together: another key in between would give invalid
    // JSON.
    out.key("severity_counts");
    write(out, v.severity_counts);
    out.key("events");
    list(out, v.events);
    out.end_object();
}

void write(json::Writer& out, const VeskoSummary& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("name").value(v.name);
    out.key("status").value(v.status);
    out.key("last_seen").value(v.last_seen);
    out.key("enrolled_from_ip").value(v.enrolled_from_ip);
    out.key("last_seen_from_ip").value(v.last_seen_from_ip);
    out.key("endpoint_count").value(v.endpoint_count);
    out.end_object();
}

void write(json::Writer& out, const VeskosPage& v) {
    out.begin_object();
    // Both counts come from the struct and not from the list. With total 2, active 1 and no
    // entries the result is {"total":2,"active":1,"veskos":[]}.
    out.key("total").value(v.total);
    out.key("active").value(v.active);
    out.key("veskos");
    list(out, v.veskos);
    out.end_object();
}

void write(json::Writer& out, const VeskoHook& v) {
    out.begin_object();
    out.key("event").value(v.event);
    out.key("path").value(v.path);
    out.key("sha256").value(v.sha256);
    out.key("mode").value(v.mode);
    out.key("executable").value(v.executable);
    out.key("unsafe_permissions").value(v.unsafe_permissions);
    out.end_object();
}

void write(json::Writer& out, const VeskoDetail& v) {
    // The summary stays an object of its own under "vesko", with the same members as an entry of
    // the list page. RenewalProfile, in contrast, merges its inner struct into the outer object.
    out.begin_object().key("vesko");
    write(out, v.vesko);
    out.key("certificate_fingerprint").value(v.certificate_fingerprint);
    out.key("enrolled_at").value(v.enrolled_at);
    out.key("hooks");
    list(out, v.hooks);
    out.key("endpoints");
    // The endpoints are plain strings while the hooks are structs; list takes both.
    list(out, v.endpoints);
    out.key("recent_commands");
    // The elements are VeskoCommandEntry values, whose overload is declared with the Manage views.
    // A change to that overload shows up here as well as in the Vesko operations drawer.
    list(out, v.recent_commands);
    out.key("scan_interval").value(v.scan_interval);
    out.key("scan_interval_running").value(v.scan_interval_running);
    // Written as set by the builder. The two interval strings above are not compared here, so all
    // three members must be filled from the same state.
    out.key("scan_interval_converged").value(v.scan_interval_converged);
    out.end_object();
}

void write(json::Writer& out, const VeskoEnrollment& v) {
    out.begin_object();
    out.key("name").value(v.name);
    // The token goes out in full, so the written text is itself a secret and should not end up in
    // logs.
    out.key("token").value(v.token);
    out.key("ca_fingerprint").value(v.ca_fingerprint);
    out.key("install_command").value(v.install_command);
    out.key("expires_in_seconds").value(v.expires_in_seconds);
    out.end_object();
}

void write(json::Writer& out, const CryptoComponentDto& v) {
    out.begin_object();
    // These enumerations belong to crypto, so their names come from the to_string there and not
    // from the overloads declared with the Manage views.
    out.key("component").value(crypto::to_string(v.component));
    out.key("state").value(crypto::to_string(v.state));
    out.key("detail").value(v.detail);
    out.end_object();
}

// Used by both the settings page and the internal CA page. A key added or renamed here changes
// both answers.
void write(json::Writer& out, const CryptoPostureDto& v) {
    out.begin_object();
    out.key("mode").value(crypto::to_string(v.mode));
    out.key("openssl_runtime_version").value(v.openssl_runtime_version);
    out.key("provider_name").value(v.provider_name);
    out.key("provider_version").value(v.provider_version);
    out.key("provider_validated").value(v.provider_validated);
    out.key("cmvp_certificate").value(v.cmvp_certificate);
    out.key("configuration_fingerprint").value(v.configuration_fingerprint);
    out.key("components");
    list(out, v.components);
    out.end_object();
}

void write(json::Writer& out, const DnsProviderSummary& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("name").value(v.name);
    out.key("provider").value(v.provider);
    out.key("updated_at").value(v.updated_at);
    out.key("profile_names");
    // With no profiles this writes an empty array, never null, so a reader can loop over it
    // without a check.
    list(out, v.profile_names);
    out.end_object();
}

void write(json::Writer& out, const AcmeAccountSummary& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("email").value(v.email);
    out.key("environment").value(v.environment);
    out.key("updated_at").value(v.updated_at);
    out.key("profile_names");
    list(out, v.profile_names);
    out.key("provider_id").value(v.provider_id);
    out.key("provider_name").value(v.provider_name);
    out.end_object();
}

void write(json::Writer& out, const AcmeProviderSummary& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("display_name").value(v.display_name);
    out.key("builtin").value(v.builtin);
    out.key("directory_url").value(v.directory_url);
    out.key("staging_directory_url").value(v.staging_directory_url);
    out.key("caa_issuer_domain").value(v.caa_issuer_domain);
    out.key("requires_eab").value(v.requires_eab);
    out.key("eab_kid").value(v.eab_kid);
    // Only whether a secret is set goes out; the summary has no member for the secret itself. The
    // key identifier on the line above is written as it is.
    out.key("eab_secret_set").value(v.eab_secret_set);
    out.key("supports_ari").value(v.supports_ari);
    // The limit and its window are separate optionals, and each becomes null on its own. A missing
    // limit is therefore not the same as a limit of 0.
    out.key("dup_cert_limit").value(v.dup_cert_limit);
    out.key("dup_cert_window_days").value(v.dup_cert_window_days);
    out.key("required_key_family").value(v.required_key_family);
    out.key("eab_fetch_kind").value(v.eab_fetch_kind);
    out.end_object();
}

void write(json::Writer& out, const RenewalDeployWindow& v) {
    // Takes a window that exists. The case of no window is settled by the caller, which goes
    // through nullable.
    out.begin_object().key("days");
    list(out, v.days);
    out.key("start").value(v.start);
    out.key("end").value(v.end);
    out.end_object();
}

void write(json::Writer& out, const RenewalProfile& v) {
    // A reference, so the profile's strings are not copied. The members of f are written into the
    // same object as id and endpoints, which makes the result flat. A member added to
    // RenewalProfileInput does not appear in the answer until it gets a line below.
    const auto& f = v.fields;
    out.begin_object();
    out.key("id").value(v.id);
    out.key("name").value(f.name);
    out.key("email").value(f.email);
    out.key("staging").value(f.staging);
    out.key("issuance_path").value(f.issuance_path);
    out.key("delivery_mode").value(f.delivery_mode);
    out.key("keep_private_key").value(f.keep_private_key);
    out.key("ari_enabled").value(f.ari_enabled);
    out.key("renewal_window_pct").value(f.renewal_window_pct);
    out.key("deploy_window");
    // The window is a struct that may be missing, so it needs nullable: the value calls around it
    // handle single values, not objects. The key is written first in either case.
    nullable(out, f.deploy_window);
    out.key("respect_deploy_window").value(f.respect_deploy_window);
    out.key("max_retries").value(f.max_retries);
    out.key("key_type").value(f.key_type);
    out.key("preferred_chain").value(f.preferred_chain);
    out.key("san_policy").value(f.san_policy);
    out.key("provider_id").value(f.provider_id);
    out.key("dns_provider_id").value(f.dns_provider_id);
    out.key("endpoints");
    list(out, v.endpoints);
    out.end_object();
}

// The order below follows the member order of SettingsPage. The compiler does not check this, so a
// new member needs a line at the matching place here.
void write(json::Writer& out, const SettingsPage& v) {
    out.begin_object();
    out.key("dns_configured").value(v.dns_configured);
    out.key("dns_provider").value(v.dns_provider);
    out.key("dns_providers");
    list(out, v.dns_providers);
    out.key("acme_domains");
    list(out, v.acme_domains);
    out.key("acme_accounts");
    list(out, v.acme_accounts);
    out.key("acme_providers");
    list(out, v.acme_providers);
    out.key("renewal_profiles");
    list(out, v.renewal_profiles);
    out.key("vesko_rest_url").value(v.vesko_rest_url);
    // The refused URL and its reason are two independent optionals. They only make sense as a
    // pair, and keeping them together is up to the builder.
    out.key("vesko_rest_url_refused").value(v.vesko_rest_url_refused);
    out.key("vesko_rest_url_refused_reason").value(v.vesko_rest_url_refused_reason);
    out.key("vesko_nats_url").value(v.vesko_nats_url);
    out.key("vesko_nats_url_effective").value(v.vesko_nats_url_effective);
    out.key("vesko_nats_url_effective_source").value(v.vesko_nats_url_effective_source);
    out.key("vesko_nats_monitor_url").value(v.vesko_nats_monitor_url);
    out.key("advertised_hosts");
    list(out, v.advertised_hosts);
    // Written even when the list above is empty, since the source is a plain string and not an
    // optional.
    out.key("advertised_hosts_source").value(v.advertised_hosts_source);
    out.key("notification_hook_configured").value(v.notification_hook_configured);
    out.key("notification_min_severity").value(v.notification_min_severity);
    out.key("ca_subject").value(v.ca_subject);
    out.key("ca_url").value(v.ca_url);
    out.key("crypto");
    // The posture is always present as an object, because the struct holds it by value. It has no
    // null form.
    write(out, v.crypto);
    out.key("backup_dir").value(v.backup_dir);
    out.key("backup_schedule_enabled").value(v.backup_schedule_enabled);
    out.key("backup_schedule_hours").value(v.backup_schedule_hours);
    out.key("backup_retention_keep_count").value(v.backup_retention_keep_count);
    out.key("backup_configured").value(v.backup_configured);
    // The last time and the last error are both written whatever the other holds, so an answer can
    // carry a time and an error together.
    out.key("backup_last_at").value(v.backup_last_at);
    out.key("backup_last_error").value(v.backup_last_error);
    out.key("scans_retention_keep_per_vantage").value(v.scans_retention_keep_per_vantage);
    out.key("scans_retention_max_age_days").value(v.scans_retention_max_age_days);
    out.key("scans_retention_last_sweep_at").value(v.scans_retention_last_sweep_at);
    out.key("can_delete_acme_accounts").value(v.can_delete_acme_accounts);
    out.end_object();
}

void write(json::Writer& out, const OstrelLogging& v) {
    out.begin_object();
    out.key("sink").value(v.sink);
    out.key("unit").value(v.unit);
    out.key("level").value(v.level);
    out.key("boot_filter").value(v.boot_filter);
    out.key("filter").value(v.filter);
    out.key("runtime_control").value(v.runtime_control);
    out.end_object();
}

void write(json::Writer& out, const VeskoLoggingHint& v) {
    out.begin_object();
    out.key("journal_unit").value(v.journal_unit);
    out.key("log_file").value(v.log_file);
    out.key("level_flag").value(v.level_flag);
    out.end_object();
}

void write(json::Writer& out, const OperatorActionEntry& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("at").value(v.at);
    out.key("actor").value(v.actor);
    out.key("event_type").value(v.event_type);
    out.key("target_id").value(v.target_id);
    out.key("detail").value(v.detail);
    out.end_object();
}

void write(json::Writer& out, const LoggingPage& v) {
    // The two logging parts are nested objects under separate keys, each written by its own
    // overload, so their members cannot clash.
    out.begin_object().key("ostrel");
    write(out, v.ostrel);
    out.key("vesko");
    write(out, v.vesko);
    out.key("levels");
    // Plain strings, written in the order of the vector; nothing is sorted here.
    list(out, v.levels);
    out.key("recent_actions");
    list(out, v.recent_actions);
    out.end_object();
}

void write(json::Writer& out, const InternalCaCertificate& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("common_name").value(v.common_name);
    out.key("serial").value(v.serial);
    out.key("not_after").value(v.not_after);
    out.key("revoked").value(v.revoked);
    out.end_object();
}

void write(json::Writer& out, const InternalCaPage& v) {
    out.begin_object();
    out.key("subject").value(v.subject);
    out.key("ca_url").value(v.ca_url);
    out.key("crypto");
    // The same writer as in the settings page, so "crypto" has one shape in both answers.
    write(out, v.crypto);
    out.key("certificates");
    list(out, v.certificates);
    out.key("can_issue").value(v.can_issue);
    out.key("can_revoke").value(v.can_revoke);
    out.end_object();
}

void write(json::Writer& out, const AccessUser& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("username").value(v.username);
    out.key("role").value(v.role);
    out.key("last_login").value(v.last_login);
    out.end_object();
}

// Describes a token without its secret, which has no member in this struct. Only McpTokenMinted
// carries it.
void write(json::Writer& out, const McpTokenView& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("label").value(v.label);
    out.key("scope").value(v.scope);
    out.key("expires_at").value(v.expires_at);
    out.key("created_at").value(v.created_at);
    out.key("last_used_at").value(v.last_used_at);
    out.key("revoked").value(v.revoked);
    out.end_object();
}

void write(json::Writer& out, const AccessPage& v) {
    out.begin_object().key("users");
    list(out, v.users);
    out.key("can_manage_users").value(v.can_manage_users);
    out.key("mcp_tokens");
    list(out, v.mcp_tokens);
    out.end_object();
}

void write(json::Writer& out, const McpTokenMinted& v) {
    // The keys are in alphabetical order (expires_at, id, label, scope, token), which differs from
    // the order in the struct. The sequence is kept by hand, so a new key belongs at its sorted
    // place and not at the end. A key named "name", for example, would go between label and scope.
    out.begin_object();
    out.key("expires_at").value(v.expires_at);
    out.key("id").value(v.id);
    out.key("label").value(v.label);
    out.key("scope").value(v.scope);
    out.key("token").value(v.token);
    out.end_object();
}

void write(json::Writer& out, const PolicyRow& v) {
    out.begin_object();
    out.key("id").value(v.id);
    out.key("hostname").value(v.hostname);
    out.key("category").value(v.category);
    out.key("status").value(v.status);
    out.key("summary").value(v.summary);
    out.key("occurred_at").value(v.occurred_at);
    out.end_object();
}

void write(json::Writer& out, const PolicyPage& v) {
    out.begin_object();
    // Taken from the struct and not counted from rows, so the two can differ. An empty page gives
    // {"open_count":0,"rows":[]}.
    out.key("open_count").value(v.open_count);
    out.key("rows");
    list(out, v.rows);
    out.end_object();
}

}  // namespace api::ui::dto
