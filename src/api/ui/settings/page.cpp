/*
 * Assembles the Settings page from the database, the environment and the running state.
 * read_settings_page loads the rows first, then joins them in memory: profiles to DNS providers
 * and ACME accounts through names_where, and hostnames to profiles by id. Some reads fall back to
 * "not set" on failure; an exception from the others fails the whole page. The backup passphrase
 * and the notification hook are reported only as being set or not. settings_page puts
 * authentication and the capability check in front.
 */
#include "api/ui/settings/page.hpp"

#include <cstdlib>

#include "acme/providers.hpp"
#include "activity/activity.hpp"
#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/internal_ca.hpp"
#include "api/ui/settings/acme.hpp"
#include "api/ui/settings/profiles.hpp"
#include "auth/capabilities.hpp"
#include "auth/extract.hpp"
#include "ca/keystore.hpp"
#include "runtime/config.hpp"
#include "core/text.hpp"
#include "db/settings/backup.hpp"
#include "db/ca/profiles.hpp"
#include "db/settings/retention.hpp"
#include "db/settings/settings.hpp"
#include "dns_providers/resolve.hpp"
#include "dns_providers/store.hpp"
#include "http/envelope.hpp"

namespace api::ui::settings {
namespace {

namespace rp = db::renewal_profiles;
using ::auth::Capability;

// Read on every request: an operator may change the environment of a
// restarted unit without the page going stale.
std::optional<std::string> env_value(const char* name) {
    // A variable that is set but empty counts as unset, which lets the caller fall back to the
    // stored setting.
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// A settings read whose failure counts as not set.
std::optional<std::string> setting_or_none(db::Pool& pool, const char* key) {
    // An empty stored value counts as not set too, the same as a missing one or a failed read.
    try {
        auto v = db::settings::get_setting(pool, key);
        if (v && !v->empty()) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

const char* advertised_source_label(db::settings::AdvertisedHostsSource s) {
    switch (s) {
        case db::settings::AdvertisedHostsSource::environment:
            return "environment variable (KORVANE_NATS_ADVERTISED_HOST)";
        case db::settings::AdvertisedHostsSource::database:
            return "database (Settings)";
        case db::settings::AdvertisedHostsSource::none:
            break;
    }
    // Reached for `none`, and for a value outside the listed cases.
    return "not configured";
}

// Keeps the order of `profiles`; no match gives an empty list.
std::vector<std::string> names_where(
    const std::vector<rp::RenewalProfileRow>& profiles,
    const std::function<bool(const rp::RenewalProfileRow&)>& pick) {
    std::vector<std::string> out;
    for (const auto& p : profiles)
        if (pick(p)) out.push_back(p.name);
    return out;
}

}  // namespace

dto::SettingsPage read_settings_page(AppState& state, const ::auth::AuthContext& ctx) {
    auto& pool = *state.pool;
    dto::SettingsPage page;

    const auto legacy = db::profiles::get_dns_provider_config(pool);
    const auto profiles = rp::list(pool);
    // Not const, because the hostname lists are moved out of it further down.
    auto hosts_by_profile = rp::endpoint_hostnames_by_profile(pool);
    const auto named =
        core::with_context("list dns providers", [&] { return dns_providers::store::list(pool); });
    const auto providers =
        core::with_context("list acme providers", [&] { return acme::providers::list(pool); });
    const auto backup = db::backup::get_config(pool);
    const auto retention = db::retention::get_config(pool);
    const auto advertised = db::settings::resolve_advertised_hosts_with_source(pool);
    // A failed read of the stored URL counts as unset here and the derivation goes on with the
    // hosts and the Ostrel's own URL. The later read of the same key, for display, has no such
    // fallback.
    const auto nats = db::settings::derive_vesko_nats_url(
        setting_or_none(pool, "vesko_nats_url"),
        db::settings::resolve_advertised_hosts_with_source(pool).hosts,
        db::settings::resolve_ostrel_nats_url());
    page.ca_subject = internal_ca::read_root_subject(state).value_or("unknown");

    page.dns_provider = legacy ? std::optional(legacy->first) : std::nullopt;
    // One of three is enough: an Ostrel-wide row, a running client or a named provider. With a
    // single named provider and nothing else this is true while page.dns_provider stays empty.
    page.dns_configured = legacy.has_value() ||
                          (state.dns_provider && state.dns_provider->get() != nullptr) ||
                          !named.empty();
    // The names are those of the profiles that select this provider, which is what an operator
    // needs to know before removing it.
    for (const auto& n : named)
        page.dns_providers.push_back(
            {n.id, n.name, n.provider, n.updated_at,
             names_where(profiles, [&](const auto& p) { return p.dns_provider_id == n.id; })});
    page.acme_domains = db::profiles::list_acme_domains(pool);
    for (const auto& a : ca::keystore::list_acme_account_summaries(pool)) {
        // Brings the account's text in line with the profile's flag: an environment other than
        // "staging" compares as not staging.
        const bool staging = a.environment == "staging";
        // Starts as the id, so an account whose provider is not in the list still has something to
        // show.
        std::string provider_name = a.provider_id;
        for (const auto& p : providers)
            if (p.id == a.provider_id) provider_name = p.display_name;
        page.acme_accounts.push_back({a.id, a.email, a.environment, a.updated_at,
                                      names_where(profiles,
                                                  [&](const auto& p) {
                                                      // Email, provider and environment must all agree. If
                                                      // one email has both a staging and a production
                                                      // account at a provider, each account lists only its
                                                      // own profiles.
                                                      return p.email == a.email &&
                                                             p.provider_id == a.provider_id &&
                                                             p.staging == staging;
                                                  }),
                                      a.provider_id, provider_name});
    }
    for (const auto& p : providers) page.acme_providers.push_back(provider_summary_from_row(p));
    for (const auto& p : profiles) {
        // A profile without an entry gets an empty list. A found list is moved out, so a second
        // lookup of the same id would find it empty.
        auto it = hosts_by_profile.find(p.id);
        page.renewal_profiles.push_back(profile_from_row(
            p, it == hosts_by_profile.end() ? std::vector<std::string>{} : std::move(it->second)));
    }

    // The install commands' resolver: the page shows the URL they carry.
    auto rest = db::settings::resolve_vesko_rest_url(pool, state.enroll_port);
    page.vesko_rest_url = std::move(rest.url);
    page.vesko_rest_url_refused = std::move(rest.refused_value);
    page.vesko_rest_url_refused_reason = std::move(rest.refused_reason);
    // This is the stored value as it stands; the effective URL below is the derived one, and the
    // two can differ.
    if (auto shown = db::settings::get_setting(pool, "vesko_nats_url"); shown && !shown->empty())
        page.vesko_nats_url = std::move(shown);
    // Left unset when nothing could be derived.
    if (nats.kind != db::settings::VeskoNatsUrl::Kind::not_configured)
        page.vesko_nats_url_effective = nats.url;
    // The base URL can be the Ostrel's own NATS URL, credentials and all.
    auto labelled = nats;
    // Must come before source_label() is called on the copy, or the label could carry the unmasked
    // URL.
    labelled.base_url = config::mask_url(labelled.base_url);
    page.vesko_nats_url_effective_source = labelled.source_label();
    // The environment wins; the stored setting is read only when the variable is unset or empty.
    page.vesko_nats_monitor_url = env_value("KORVANE_VESKO_NATS_MONITOR_URL");
    if (!page.vesko_nats_monitor_url)
        page.vesko_nats_monitor_url = setting_or_none(pool, "vesko_nats_monitor_url");
    page.advertised_hosts = advertised.hosts;
    page.advertised_hosts_source = advertised_source_label(advertised.source);

    // A hook of nothing but spaces counts as not configured.
    const auto hook = db::settings::get_setting(pool, "notification_hook");
    page.notification_hook_configured = hook && !core::trim(*hook).empty();
    // Goes through the parser and back to a wire name, so the page shows the severity as the
    // activity module understands it, not the raw stored text.
    page.notification_min_severity =
        std::string(::activity::wire_name(::activity::parse_min_severity(
            db::settings::get_setting(pool, "notification_min_severity"))));

    page.ca_url = state.ca_url.value_or("");
    // Without a posture, page.crypto keeps its default value.
    if (state.posture) page.crypto = dto::CryptoPostureDto::from(*state.posture);
    page.backup_dir = backup.backup_dir;
    page.backup_schedule_enabled = backup.schedule_enabled;
    page.backup_schedule_hours = backup.schedule_interval_hours;
    page.backup_retention_keep_count = backup.retention_keep_count;
    // Says that a passphrase is stored, not that it can be decrypted: no attempt is made here.
    page.backup_configured = backup.passphrase_enc.has_value();
    page.backup_last_at = backup.last_backup_at;
    page.backup_last_error = backup.last_backup_error;
    page.scans_retention_keep_per_vantage = retention.scans_keep_per_vantage;
    page.scans_retention_max_age_days = retention.scans_max_age_days;
    page.scans_retention_last_sweep_at = retention.last_sweep_at;
    // The same capability that settings_action demands for DeleteAcmeAccount, so what the page
    // offers and what the action allows agree.
    page.can_delete_acme_accounts = ctx.has_capability(Capability::delete_acme_accounts);
    return page;
}

http::Response settings_page(AppState& state, http::Request& req) {
    try {
        const auto ctx = ::auth::extract_auth_context(state, req);
        // Reading asks for access_dashboard, while most actions ask for manage_settings, so a
        // caller may see this page and still be refused on a save.
        authorization::require_capability(ctx, Capability::access_dashboard);
        return answer(read_settings_page(state, ctx));
    } catch (...) {
        return http::answer_for_exception(std::current_exception(), req);
    }
}

}  // namespace api::ui::settings
