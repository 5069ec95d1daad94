#pragma once
// DNS-01 provider settings: the Ostrel-wide configuration (also the running
// provider) and the named providers renewal profiles select.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/ui/settings/arms.hpp"
#include "crypto/openssl.hpp"
#include "dns/provider.hpp"

namespace api::ui::settings {

// Builds a client from a sealed configuration (tests point it at fakes).
using ProviderBuilder = std::function<dns_providers::DnsProviderPtr(
    std::string_view ca_passphrase, const std::string& kind, crypto::ByteView sealed)>;
ProviderBuilder default_provider_builder();

// The configuration object of the credentials, checked (400 otherwise).
nlohmann::json validated_dns_credentials(const dto::DnsProviderCredentials& credentials);

// Seals, builds and health-checks the client, stores row 1, then makes it
// the running provider. Refused credentials store nothing.
void save_dns_provider(Caller c, const std::string& kind, const nlohmann::json& config,
                       const ProviderBuilder& build = default_provider_builder());
// The same for a named provider; the running provider is not touched.
void save_named_dns_provider(Caller c, const std::string& id, const std::string& name,
                             const std::string& kind, const nlohmann::json& config,
                             const ProviderBuilder& build = default_provider_builder());
void test_dns_provider(Caller c, const sa::TestDnsProvider& a,
                       const ProviderBuilder& build = default_provider_builder());
void save_named(Caller c, const sa::SaveDnsProvider& a,
                const ProviderBuilder& build = default_provider_builder());

}  // namespace api::ui::settings
