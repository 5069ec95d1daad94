#pragma once
// Provider configurations sealed at rest, and the named providers of
// `dns_providers`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/openssl.hpp"
#include "db/base/pool.hpp"

namespace dns_providers {

// Compact JSON sealed under "dns-provider-config".
crypto::Bytes encrypt_provider_config(std::string_view ca_passphrase, const nlohmann::json& config);
// "deserialize provider config" (position only) when the plaintext is not JSON.
nlohmann::json decrypt_provider_config(std::string_view ca_passphrase, crypto::ByteView sealed);

struct DnsProviderRow {
    std::string id, name, provider;
    crypto::Bytes config_enc;
    std::string created_at, updated_at;
};
struct DnsProviderSummaryRow {
    std::string id, name, provider, created_at, updated_at;
};

namespace store {
std::vector<DnsProviderSummaryRow> list(db::Pool& pool);
std::optional<DnsProviderSummaryRow> get(db::Pool& pool, const std::string& id);
std::optional<DnsProviderRow> get_with_config(db::Pool& pool, const std::string& id);
void upsert(db::Pool& pool, const std::string& id, const std::string& name,
            const std::string& provider, const crypto::Bytes& config_enc);
bool remove(db::Pool& pool, const std::string& id);
std::vector<std::string> profile_names_using(db::Pool& pool, const std::string& id);
bool any_configured(db::Pool& pool);
// The legacy single configuration (row 1): kind and sealed bytes.
std::optional<std::pair<std::string, crypto::Bytes>> get_dns_provider_config(db::Pool& pool);
}  // namespace store

}  // namespace dns_providers
