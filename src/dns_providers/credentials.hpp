#pragma once
// A DNS provider's configuration as a type: one of the three kinds with the
// members its client needs. The settings page submits it as
// `DnsProviderCredentials` (tagged by `provider`; other kinds are refused,
// naming the three), and the environment configuration holds one.
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/read.hpp"
#include "dns_providers/provider.hpp"

namespace dns_providers {

struct CloudflareConfig {
    std::string api_token, zone_id;
};
struct Route53Config {
    std::string access_key_id, secret_access_key, hosted_zone_id;
    // The form names it like every other member; a stored configuration
    // without one keeps this default.
    std::string region = "us-east-1";
};
struct GcloudConfig {
    std::string project_id, managed_zone;
    std::string service_account_json;  // the whole key file as text
};
using DnsProviderConfig = std::variant<CloudflareConfig, Route53Config, GcloudConfig>;
// The settings form: the same variants, member `provider` naming the kind.
using DnsProviderCredentials = DnsProviderConfig;

const json::Tagged<DnsProviderConfig>& json_description(json::tag<DnsProviderConfig>);

// "cloudflare", "route53" or "gcloud".
std::string provider_kind(const DnsProviderConfig& config);
// The stored configuration object (sealed into `config_enc`): the same
// member names, without `provider`.
nlohmann::json config_object(const DnsProviderConfig& config);
DnsProviderPtr build_provider(const DnsProviderConfig& config);

}  // namespace dns_providers
