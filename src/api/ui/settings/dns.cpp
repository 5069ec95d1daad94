/*
 * Turns submitted DNS credentials into a sealed, health-checked configuration and stores it,
 * either as the Ostrel-wide one or under a named id. A save runs in one direction: the credentials
 * are validated into a JSON object, the object is encrypted, a client is built from the
 * ciphertext, and that client has to pass its health check before a row is written. The
 * Ostrel-wide save and removal also change the client held in state.dns_provider, which the named
 * ones leave alone. The client factory is a parameter, so the same path runs with whichever
 * builder the caller hands in.
 */
#include "api/ui/settings/dns.hpp"

#include "core/text.hpp"
#include "db/ca/profiles.hpp"
#include "dns_providers/credentials.hpp"
#include "dns_providers/resolve.hpp"
#include "dns_providers/store.hpp"
#include "http/envelope.hpp"

namespace api::ui::settings {
namespace {

namespace store = dns_providers::store;

// Sealing and the health check: refused credentials go no further.
dns_providers::DnsProviderPtr sealed_and_checked(Caller c, const std::string& kind,
                                                 const nlohmann::json& config,
                                                 const ProviderBuilder& build,
                                                 crypto::Bytes& sealed) {
    // `sealed` is an out parameter: the caller stores these same bytes, so what was tested is what
    // gets saved.
    sealed = core::with_context("encrypt dns provider config", [&] {
        return dns_providers::encrypt_provider_config(c.state.ca_passphrase, config);
    });
    // Built from the ciphertext rather than from `config`, so the round trip through ca_passphrase
    // is tried before the row exists.
    auto client = core::with_context("build dns provider",
                                     [&] { return build(c.state.ca_passphrase, kind, sealed); });
    // The result is not looked at: only an exception from here keeps the caller from its write.
    client->health_check();
    return client;
}

// Null both when the state has no provider slot and when the slot is empty; the TestDns arm
// answers the two alike.
dns_providers::DnsProviderPtr running(Caller c) {
    return c.state.dns_provider ? c.state.dns_provider->get() : nullptr;
}

}  // namespace

ProviderBuilder default_provider_builder() {
    return [](std::string_view passphrase, const std::string& kind, crypto::ByteView sealed) {
        return dns_providers::build_provider_from_encrypted(passphrase, kind, sealed);
    };
}

// Values are copied as typed: require_fields trims only to test for emptiness. The last branch
// takes whatever is neither Cloudflare nor Route53, so a new kind of credentials needs its own
// branch above it.
nlohmann::json validated_dns_credentials(const dto::DnsProviderCredentials& credentials) {
    return std::visit(
        [](const auto& k) -> nlohmann::json {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, dns_providers::CloudflareConfig>) {
                require_fields({k.api_token, k.zone_id}, "API token and Zone ID are required");
                return {{"api_token", k.api_token}, {"zone_id", k.zone_id}};
            } else if constexpr (std::is_same_v<K, dns_providers::Route53Config>) {
                require_fields({k.access_key_id, k.secret_access_key, k.hosted_zone_id, k.region},
                               "All Route53 fields are required");
                return {{"access_key_id", k.access_key_id},
                        {"secret_access_key", k.secret_access_key},
                        {"hosted_zone_id", k.hosted_zone_id},
                        {"region", k.region}};
            } else {
                require_fields({k.project_id, k.managed_zone, k.service_account_json},
                               "All Google Cloud DNS fields are required");
                // Checks the syntax only. The text then goes in as a string, not as a nested
                // object.
                if (!nlohmann::json::accept(k.service_account_json))
                    refuse("Service account JSON is invalid");
                return {{"project_id", k.project_id},
                        {"managed_zone", k.managed_zone},
                        {"service_account_json", k.service_account_json}};
            }
        },
        credentials);
}

void save_dns_provider(Caller c, const std::string& kind, const nlohmann::json& config,
                       const ProviderBuilder& build) {
    crypto::Bytes sealed;
    auto client = sealed_and_checked(c, kind, config, build, sealed);
    // The row is written before the swap: if this throws, the running client stays as it was, in
    // step with the old row.
    db::profiles::upsert_dns_provider_config(*c.state.pool, kind, sealed);
    // The swap comes last, after the slow work, so holders of the old client
    // are never kept waiting on it.
    if (c.state.dns_provider) c.state.dns_provider->set(std::move(client));
}

void save_named_dns_provider(Caller c, const std::string& id, const std::string& name,
                             const std::string& kind, const nlohmann::json& config,
                             const ProviderBuilder& build) {
    crypto::Bytes sealed;
    // The returned client is dropped. It served for the health check, and only `sealed` is kept.
    sealed_and_checked(c, kind, config, build, sealed);
    store::upsert(*c.state.pool, id, name, kind, sealed);
}

namespace {
// The three forms of the Ostrel-wide configuration share the named
// providers' checks.
void save_checked(Caller c, const dto::DnsProviderCredentials& credentials) {
    save_dns_provider(c, dns_providers::provider_kind(credentials),
                      validated_dns_credentials(credentials));
}
}  // namespace

void arm(Caller c, const sa::SaveCloudflareDns& a) {
    save_checked(c, dns_providers::CloudflareConfig{a.api_token, a.zone_id});
}

void arm(Caller c, const sa::SaveRoute53Dns& a) {
    save_checked(c, dns_providers::Route53Config{a.access_key_id, a.secret_access_key,
                                                 a.hosted_zone_id, a.region});
}

void arm(Caller c, const sa::SaveGoogleCloudDns& a) {
    save_checked(c,
                 dns_providers::GcloudConfig{a.project_id, a.managed_zone, a.service_account_json});
}

void arm(Caller c, const sa::TestDns&) {
    // Two different 409s: without a row nothing is configured, while a row without a client means
    // that this process is not running one. The row is tested for presence only; the health check
    // below uses the client already in memory.
    if (!store::get_dns_provider_config(*c.state.pool))
        throw http::ApiError::conflict("No DNS provider is configured");
    const auto client = running(c);
    if (!client) throw http::ApiError::conflict("The DNS provider is not active");
    client->health_check();
}

void arm(Caller c, const sa::RemoveDns&) {
    // Row first, client second: if the delete throws, the running client is still there to match
    // the row.
    db::profiles::delete_dns_provider_config(*c.state.pool);
    if (c.state.dns_provider) c.state.dns_provider->set(nullptr);
}

// The id, name and credential fields are settled before save_named_dns_provider starts the slow
// work of building and checking a client.
void save_named(Caller c, const sa::SaveDnsProvider& a, const ProviderBuilder& build) {
    const auto id = normalized_slug(a.id, "DNS provider id");
    const auto name = core::trim(a.name);
    // Counted in characters, not bytes: a name of 128 'é' takes 256 bytes and still passes.
    if (const auto n = scalar_count(name); n < 1 || n > 128)
        refuse("DNS provider name must be 1-128 characters");
    const auto config = validated_dns_credentials(a.credentials);
    save_named_dns_provider(c, id, name, dns_providers::provider_kind(a.credentials), config,
                            build);
}

void arm(Caller c, const sa::SaveDnsProvider& a) {
    save_named(c, a);
}

// Checks the stored credentials by building a client just for this call, so the running provider
// plays no part in the result.
void test_dns_provider(Caller c, const sa::TestDnsProvider& a, const ProviderBuilder& build) {
    const auto id = normalized_slug(a.id, "DNS provider id");
    const auto row = core::with_context("get dns provider with config",
                                        [&] { return store::get_with_config(*c.state.pool, id); });
    if (!row) throw http::ApiError::not_found("DNS provider not found");
    const auto client = core::with_context("build dns provider", [&] {
        return build(c.state.ca_passphrase, row->provider, row->config_enc);
    });
    client->health_check();
}

void arm(Caller c, const sa::TestDnsProvider& a) {
    test_dns_provider(c, a);
}

void arm(Caller c, const sa::RemoveDnsProvider& a) {
    const auto id = normalized_slug(a.id, "DNS provider id");
    // Looked up before the delete so that the refusal can name the profiles to change.
    const auto names = core::with_context("dns provider profile references", [&] {
        return store::profile_names_using(*c.state.pool, id);
    });
    if (!names.empty()) {
        std::string joined;
        // The separator goes in front of each name but the first: "web" and "mail" give "web,
        // mail".
        for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
        refuse("DNS provider '" + id + "' is still selected by renewal profile(s): " + joined +
               ". Point them at another provider first.");
    }
    const bool deleted =
        core::with_context("delete dns provider", [&] { return store::remove(*c.state.pool, id); });
    // An id that no row has ends in a 404 rather than in a silent "ok".
    if (!deleted) throw http::ApiError::not_found("DNS provider not found");
}

}  // namespace api::ui::settings
