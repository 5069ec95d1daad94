#pragma once
// A DNS provider's configuration as a type: one of the three kinds with the
// members its client needs. The settings page submits it as
// `DnsProviderCredentials` (tagged by `provider`; other kinds are refused,
// naming the three), and the environment configuration holds one.
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/read.hpp"
#include "dns/provider.hpp"
#include "dns/provider_config.hpp"

namespace dns_providers {

const json::Tagged<DnsProviderConfig>& json_description(json::tag<DnsProviderConfig>);

// "cloudflare", "route53" or "gcloud".
std::string provider_kind(const DnsProviderConfig& config);
// The stored configuration object (sealed into `config_enc`): the same
// member names, without `provider`.
nlohmann::json config_object(const DnsProviderConfig& config);
DnsProviderPtr build_provider(const DnsProviderConfig& config);

}  // namespace dns_providers
