#pragma once
// Building a client from a configuration, and which provider serves a
// renewal: the one its profile names, else the Ostrel-wide one.
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "runtime/config.hpp"
#include "crypto/openssl.hpp"
#include "db/base/pool.hpp"
#include "dns/provider.hpp"

namespace dns_providers {

// The Ostrel-wide provider, replaceable while running (settings).
class DnsProviderSlot {
  public:
    DnsProviderPtr get() const {
        std::shared_lock lock(mutex_);
        return provider_;
    }
    void set(DnsProviderPtr provider) {
        std::unique_lock lock(mutex_);
        provider_ = std::move(provider);
    }

  private:
    mutable std::shared_mutex mutex_;
    DnsProviderPtr provider_;
};

DnsProviderPtr build_provider_from_encrypted(std::string_view ca_passphrase,
                                             const std::string& kind, crypto::ByteView sealed);
DnsProviderPtr select_provider_from_env(const config::Config& cfg);
// Start-up: the legacy stored configuration, else the environment.
DnsProviderPtr load_server_wide_provider(db::Pool& pool, std::string_view ca_passphrase,
                                         const config::Config& cfg);

struct NamedSource {
    std::string id, profile_name;
};
struct ServerWideSource {};
struct UnconfiguredSource {};
using DnsProviderSource = std::variant<NamedSource, ServerWideSource, UnconfiguredSource>;

DnsProviderSource resolve_dns_provider_source(db::Pool& pool, const DnsProviderSlot& slot,
                                              const std::string& hostname,
                                              const std::optional<std::string>& profile_id);
// The provider, or the operator message saying what to fix.
std::variant<DnsProviderPtr, std::string> resolve_dns_provider(
    db::Pool& pool, const DnsProviderSlot& slot, std::string_view ca_passphrase,
    const std::string& hostname, const std::optional<std::string>& profile_id);
bool dns_provider_configured(db::Pool& pool, const DnsProviderSlot& slot,
                             const std::string& hostname,
                             const std::optional<std::string>& profile_id);
bool any_dns_provider_configured(db::Pool& pool, const DnsProviderSlot& slot);

}  // namespace dns_providers
