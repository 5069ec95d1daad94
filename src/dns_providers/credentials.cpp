/*
 * Maps the provider configuration variant to its other forms: the description used to read the
 * settings form, the kind name, the stored JSON object and the live client. Each function branches
 * over the same three alternatives, so a new provider has to be added in all of them, with the
 * same member names in the description and the stored object.
 */
#include "dns_providers/credentials.hpp"

#include "dns_providers/cloudflare.hpp"
#include "dns_providers/gcloud.hpp"
#include "dns_providers/route53.hpp"

namespace dns_providers {

const json::Tagged<DnsProviderConfig>& json_description(json::tag<DnsProviderConfig>) {
    using json::Record;
    // Built on the first call and shared afterwards; the returned reference stays valid until the
    // program ends.
    static const auto t =
        json::Tagged<DnsProviderConfig>("DnsProviderCredentials", "provider")
            .variant<CloudflareConfig>(
                "cloudflare",
                Record<CloudflareConfig>::variant("DnsProviderCredentials", "Cloudflare")
                    .field("api_token", &CloudflareConfig::api_token)
                    .field("zone_id", &CloudflareConfig::zone_id))
            .variant<Route53Config>(
                "route53", Record<Route53Config>::variant("DnsProviderCredentials", "Route53")
                               .field("access_key_id", &Route53Config::access_key_id)
                               .field("secret_access_key", &Route53Config::secret_access_key)
                               .field("hosted_zone_id", &Route53Config::hosted_zone_id)
                               .field("region", &Route53Config::region))
            .variant<GcloudConfig>(
                "gcloud", Record<GcloudConfig>::variant("DnsProviderCredentials", "Gcloud")
                              .field("project_id", &GcloudConfig::project_id)
                              .field("managed_zone", &GcloudConfig::managed_zone)
                              .field("service_account_json", &GcloudConfig::service_account_json));
    return t;
}

std::string provider_kind(const DnsProviderConfig& config) {
    // The index follows the order of the alternatives in `DnsProviderConfig`, so reordering that
    // variant would return the wrong names here without a compile error.
    switch (config.index()) {
        case 0:
            return "cloudflare";
        case 1:
            return "route53";
        default:
            return "gcloud";
    }
}

// The result holds the credentials in clear text, so it must not be logged or stored as it is.
nlohmann::json config_object(const DnsProviderConfig& config) {
    if (const auto* c = std::get_if<CloudflareConfig>(&config))
        return {{"api_token", c->api_token}, {"zone_id", c->zone_id}};
    if (const auto* r = std::get_if<Route53Config>(&config))
        return {{"access_key_id", r->access_key_id},
                {"secret_access_key", r->secret_access_key},
                {"hosted_zone_id", r->hosted_zone_id},
                {"region", r->region}};
    // Only the third alternative is left at this point. A fourth one would compile and make
    // std::get throw std::bad_variant_access.
    const auto& g = std::get<GcloudConfig>(config);
    return {{"project_id", g.project_id},
            {"managed_zone", g.managed_zone},
            {"service_account_json", g.service_account_json}};
}

// The clients get their default API addresses. Building the gcloud client parses the key file and
// so throws on malformed JSON, before any request is made.
DnsProviderPtr build_provider(const DnsProviderConfig& config) {
    if (const auto* c = std::get_if<CloudflareConfig>(&config))
        return std::make_shared<const CloudflareDns>(c->api_token, c->zone_id);
    if (const auto* r = std::get_if<Route53Config>(&config))
        return std::make_shared<const Route53Dns>(r->access_key_id, r->secret_access_key,
                                                  r->hosted_zone_id, r->region);
    const auto& g = std::get<GcloudConfig>(config);
    return std::make_shared<const GcloudDns>(g.project_id, g.managed_zone, g.service_account_json);
}

}  // namespace dns_providers
