#pragma once
// The three kinds of DNS provider configuration, as plain types: the
// environment configuration holds one without knowing the providers
// (their clients and the settings form are in dns_providers/credentials.hpp).
#include <string>
#include <variant>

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

}  // namespace dns_providers
