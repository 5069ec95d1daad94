/*
 * Gives the posture's enums their text forms, gathers component states and renders the result as
 * JSON. The builder writes entries into the posture's component map; failed_components and to_json
 * later walk that map, whose key order fixes the order of their output. Two sets of component
 * names exist: to_string supplies the JSON keys and display_name the names in the failure list.
 */
#include "crypto/posture.hpp"

namespace crypto {

std::string_view to_string(CryptoMode mode) noexcept {
    return mode == CryptoMode::fips ? "fips" : "standard";
}

// The match is exact and case-sensitive: "fips" gives CryptoMode::fips, while "FIPS" or an empty
// text gives nullopt, leaving the caller to choose what that means.
std::optional<CryptoMode> parse_crypto_mode(std::string_view text) noexcept {
    if (text == "standard") return CryptoMode::standard;
    if (text == "fips") return CryptoMode::fips;
    return std::nullopt;
}

// These strings become keys in to_json, so changing one changes the JSON that readers see. A new
// enumerator needs a case here and in display_name, or it falls through to the name of primitives.
std::string_view to_string(CryptoComponent component) noexcept {
    switch (component) {
        case CryptoComponent::primitives:
            return "primitives";
        case CryptoComponent::direct_tls:
            return "direct_tls";
        case CryptoComponent::enrollment_tls:
            return "enrollment_tls";
        case CryptoComponent::nats:
            return "nats";
        case CryptoComponent::acme:
            return "acme";
        case CryptoComponent::database_tls:
            return "database_tls";
        case CryptoComponent::vesko_legacy_probe:
            return "vesko_legacy_probe";
    }
    return "primitives";
}

std::string_view display_name(CryptoComponent component) noexcept {
    switch (component) {
        case CryptoComponent::primitives:
            return "Primitives";
        case CryptoComponent::direct_tls:
            return "DirectTls";
        case CryptoComponent::enrollment_tls:
            return "EnrollmentTls";
        case CryptoComponent::nats:
            return "Nats";
        case CryptoComponent::acme:
            return "Acme";
        case CryptoComponent::database_tls:
            return "DatabaseTls";
        case CryptoComponent::vesko_legacy_probe:
            return "VeskoLegacyProbe";
    }
    return "Primitives";
}

std::string_view to_string(ComponentState state) noexcept {
    switch (state) {
        case ComponentState::ready:
            return "ready";
        case ComponentState::not_configured:
            return "not_configured";
        case ComponentState::failed:
            return "failed";
        case ComponentState::out_of_scope:
            return "out_of_scope";
    }
    // A value outside the enumerators reads as a failure rather than as ready.
    return "failed";
}

std::vector<std::string> CryptoPosture::failed_components() const {
    std::vector<std::string> out;
    for (const auto& [component, entry] : components) {
        if (entry.state == ComponentState::failed) out.emplace_back(display_name(component));
    }
    return out;
}

nlohmann::ordered_json CryptoPosture::to_json() const {
    nlohmann::ordered_json out;
    out["mode"] = to_string(mode);
    out["openssl_runtime_version"] = openssl_runtime_version;
    out["manifest_identity"] = manifest_identity;
    out["provider_name"] = provider_name;
    out["provider_version"] = provider_version;
    out["provider_validated"] = provider_validated;
    // A default-constructed ordered_json is null, so the key stays present without a certificate.
    // Both branches are spelled as ordered_json to give the conditional one type.
    out["cmvp_certificate"] =
        cmvp_certificate ? nlohmann::ordered_json(*cmvp_certificate) : nlohmann::ordered_json();
    out["configuration_fingerprint"] = configuration_fingerprint;
    // Starting from an explicit object makes an empty map print as {} instead of null. Components
    // that were not set have no key.
    auto comps = nlohmann::ordered_json::object();
    for (const auto& [component, entry] : components) {
        nlohmann::ordered_json e;
        e["detail"] = entry.detail;
        e["state"] = to_string(entry.state);
        comps[std::string(to_string(component))] = std::move(e);
    }
    out["components"] = std::move(comps);
    return out;
}

// A second call for the same component replaces its earlier detail and state; the returned
// reference allows chaining.
CryptoPostureBuilder& CryptoPostureBuilder::set(CryptoComponent component, ComponentState state,
                                                std::string detail) {
    posture_.components[component] = ComponentEntry{std::move(detail), state};
    return *this;
}

}  // namespace crypto
