#pragma once
// The crypto posture: which mode the process runs in, which OpenSSL provider
// serves it, and the state of every part that uses cryptography. It is
// resolved once at start-up, held in AppState and never changed afterwards.
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

enum class CryptoMode { standard, fips };

// "standard" / "fips".
std::string_view to_string(CryptoMode mode) noexcept;
std::optional<CryptoMode> parse_crypto_mode(std::string_view text) noexcept;

enum class CryptoComponent {
    primitives,
    direct_tls,
    enrollment_tls,
    nats,
    acme,
    database_tls,
    vesko_legacy_probe,
};

inline constexpr std::array<CryptoComponent, 7> kCryptoComponents = {
    CryptoComponent::primitives,
    CryptoComponent::direct_tls,
    CryptoComponent::enrollment_tls,
    CryptoComponent::nats,
    CryptoComponent::acme,
    CryptoComponent::database_tls,
    CryptoComponent::vesko_legacy_probe,
};

// The JSON name ("direct_tls") and the name shown to operators ("DirectTls").
std::string_view to_string(CryptoComponent component) noexcept;
std::string_view display_name(CryptoComponent component) noexcept;

enum class ComponentState { ready, not_configured, failed, out_of_scope };

// "ready", "not_configured", "failed", "out_of_scope".
std::string_view to_string(ComponentState state) noexcept;

struct ComponentEntry {
    std::string detail;
    ComponentState state = ComponentState::not_configured;
};

struct CryptoPosture {
    CryptoMode mode = CryptoMode::standard;
    std::string openssl_runtime_version;
    std::string manifest_identity;
    std::string provider_name;
    std::string provider_version;
    // True only when a validated FIPS provider is really loaded and serving.
    bool provider_validated = false;
    std::optional<std::string> cmvp_certificate;
    // SHA-256 (lower-case hex) of the canonical installation configuration.
    std::string configuration_fingerprint;
    // Ordered by component, in the order of CryptoComponent.
    std::map<CryptoComponent, ComponentEntry> components;

    bool strict() const noexcept { return mode == CryptoMode::fips; }

    // Display names of the failed components, in component order.
    std::vector<std::string> failed_components() const;

    // Keys in the order mode, openssl_runtime_version, manifest_identity,
    // provider_name, provider_version, provider_validated, cmvp_certificate
    // (null when absent), configuration_fingerprint, components (an object
    // keyed by component name in component order, each {detail, state}).
    nlohmann::ordered_json to_json() const;
};

// Collects the posture while start-up learns the state of each component;
// the bootstrap fills in the mode, the provider and the primitives.
class CryptoPostureBuilder {
  public:
    explicit CryptoPostureBuilder(CryptoPosture base) : posture_(std::move(base)) {}

    CryptoPostureBuilder& set(CryptoComponent component, ComponentState state, std::string detail);

    CryptoMode mode() const noexcept { return posture_.mode; }
    // Strict (fips) mode: what start-up hands to the parts that must refuse
    // non-approved algorithms.
    bool strict() const noexcept { return posture_.strict(); }
    const CryptoPosture& current() const noexcept { return posture_; }

    CryptoPosture build() const& { return posture_; }
    CryptoPosture build() && { return std::move(posture_); }

  private:
    CryptoPosture posture_;
};

}  // namespace crypto
