/*
 * Decides which DNS provider answers for a hostname and builds its client. The server-wide client
 * comes from the stored configuration or the environment, while a named one is decrypted and built
 * anew on each resolve_dns_provider call. resolve_dns_provider_source makes the choice without
 * touching credentials, and both resolve_dns_provider and dns_provider_configured start from it,
 * so they follow the same precedence.
 */
#include "dns_providers/resolve.hpp"

#include "acme/log.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "dns_providers/credentials.hpp"
#include "dns_providers/store.hpp"

namespace dns_providers {

// Throws when decryption fails, a required member is missing or the kind is unknown. Both callers
// here catch that, one to fall back to the environment, the other to word an operator message.
DnsProviderPtr build_provider_from_encrypted(std::string_view ca_passphrase,
                                             const std::string& kind, crypto::ByteView sealed) {
    const auto cfg = decrypt_provider_config(ca_passphrase, sealed);
    // A member that is present but not a string counts as missing. The contains check has to come
    // before cfg[name], because indexing a const json object with an absent key is undefined.
    auto member = [&](const char* name) {
        if (!cfg.is_object() || !cfg.contains(name) || !cfg[name].is_string())
            throw core::Error(kind + " config missing '" + name + "'");
        return cfg[name].get<std::string>();
    };
    // Braced lists read their members left to right: the first missing one is named.
    if (kind == "gcloud")
        return build_provider(GcloudConfig{member("project_id"), member("managed_zone"),
                                           member("service_account_json")});
    if (kind == "route53") {
        Route53Config r{member("access_key_id"), member("secret_access_key"),
                        member("hosted_zone_id")};
        // Optional, unlike the three above: without a string here, r.region keeps what
        // Route53Config starts it with.
        if (cfg.contains("region") && cfg["region"].is_string())
            r.region = cfg["region"].get<std::string>();
        return build_provider(r);
    }
    if (kind == "cloudflare")
        return build_provider(CloudflareConfig{member("api_token"), member("zone_id")});
    throw core::Error("unknown DNS provider: " + kind);
}

DnsProviderPtr select_provider_from_env(const config::Config& cfg) {
    if (!cfg.dns_provider_configured()) {
        logging::info(acme::kLogTarget, "No DNS provider configured - ACME DNS-01 unavailable");
        return nullptr;
    }
    if (std::holds_alternative<CloudflareConfig>(*cfg.dns_provider))
        logging::info(acme::kLogTarget, "DNS provider: Cloudflare (direct)");
    else
        logging::info(acme::kLogTarget, "DNS provider from the environment",
                      {{"provider", provider_kind(*cfg.dns_provider)}});
    return build_provider(*cfg.dns_provider);
}

DnsProviderPtr load_server_wide_provider(db::Pool& pool, std::string_view ca_passphrase,
                                         const config::Config& cfg) {
    std::optional<std::pair<std::string, crypto::Bytes>> stored;
    try {
        stored = store::get_dns_provider_config(pool);
    } catch (const std::exception&) {
        return select_provider_from_env(cfg);
    }
    if (!stored) return select_provider_from_env(cfg);
    try {
        auto provider = build_provider_from_encrypted(ca_passphrase, stored->first, stored->second);
        logging::info(acme::kLogTarget, "DNS provider loaded from database config",
                      {{"provider", stored->first}});
        return provider;
    } catch (const std::exception& e) {
        // Reached when the row was read but could not be decrypted or built, for instance after
        // the passphrase changed. An exception from the environment path itself is not caught and
        // goes to the caller.
        logging::error(acme::kLogTarget, "Failed to load DNS provider from DB, falling back to env vars",
                       {{"error", e.what()}});
        return select_provider_from_env(cfg);
    }
}

// Tries the given profile first and the hostname's profile second. An id that is malformed,
// unknown or unreadable leaves profile empty and so leads to the hostname lookup. A profile that
// is found but names no provider ends the search: the hostname's profile is not consulted and the
// server-wide slot decides.
DnsProviderSource resolve_dns_provider_source(db::Pool& pool, const DnsProviderSlot& slot,
                                              const std::string& hostname,
                                              const std::optional<std::string>& profile_id) {
    std::optional<db::renewal_profiles::RenewalProfileRow> profile;
    if (profile_id) {
        try {
            profile = db::renewal_profiles::get(pool, core::ProfileId::parse_or_throw(*profile_id));
        } catch (const std::exception&) {
        }
    }
    if (!profile) {
        try {
            profile = db::renewal_profiles::get_hostname_renewal_profile(pool, hostname);
        } catch (const std::exception&) {
        }
    }
    if (profile && profile->dns_provider_id) {
        // A blank id means no choice: two spaces trim to nothing and fall through to the slot,
        // while " r53 " is looked up as "r53".
        const std::string id = core::trim(*profile->dns_provider_id);
        if (!id.empty()) return NamedSource{id, profile->name};
    }
    if (slot.get()) return ServerWideSource{};
    return UnconfiguredSource{};
}

std::variant<DnsProviderPtr, std::string> resolve_dns_provider(
    db::Pool& pool, const DnsProviderSlot& slot, std::string_view ca_passphrase,
    const std::string& hostname, const std::optional<std::string>& profile_id) {
    const std::string none = "No DNS provider is configured on this Ostrel.";
    const auto source = resolve_dns_provider_source(pool, slot, hostname, profile_id);
    if (std::holds_alternative<UnconfiguredSource>(source)) return none;
    if (std::holds_alternative<ServerWideSource>(source)) {
        // Another thread may replace the slot between the choice above and this read, so the
        // pointer is fetched once more and tested again.
        if (auto p = slot.get()) return p;
        return none;
    }
    // From here on the answer is the named provider or a message. It does not fall back to the
    // server-wide one, so a broken choice on a profile becomes visible to the operator.
    const auto& named = std::get<NamedSource>(source);
    std::optional<DnsProviderRow> row;
    try {
        row = store::get_with_config(pool, named.id);
    } catch (const std::exception& e) {
        return "Could not read DNS provider '" + named.id + "': " + core::outermost_message(e);
    }
    if (!row)
        return "Renewal profile '" + named.profile_name + "' names DNS provider '" + named.id +
               "', which no longer exists. Pick a configured DNS provider on the profile, or "
               "re-add '" +
               named.id + "' in Settings → DNS providers.";
    try {
        return build_provider_from_encrypted(ca_passphrase, row->provider, row->config_enc);
    } catch (const std::exception& e) {
        return "DNS provider '" + named.id + "' (named by renewal profile '" + named.profile_name +
               "') could not be loaded: " + core::outermost_message(e) +
               ". Re-enter its credentials in Settings → DNS providers - a CA passphrase rotation "
               "strands them.";
    }
}

bool dns_provider_configured(db::Pool& pool, const DnsProviderSlot& slot,
                             const std::string& hostname,
                             const std::optional<std::string>& profile_id) {
    const auto source = resolve_dns_provider_source(pool, slot, hostname, profile_id);
    if (const auto* named = std::get_if<NamedSource>(&source)) {
        try {
            // Tests only that the row exists and decrypts nothing, so true does not promise that
            // resolve_dns_provider can build the client.
            return store::get(pool, named->id).has_value();
        } catch (const std::exception&) {
            return false;
        }
    }
    return std::holds_alternative<ServerWideSource>(source);
}

bool any_dns_provider_configured(db::Pool& pool, const DnsProviderSlot& slot) {
    if (slot.get()) return true;
    try {
        return store::any_configured(pool);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace dns_providers
