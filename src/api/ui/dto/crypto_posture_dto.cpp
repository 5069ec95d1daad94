/*
 * Copies a crypto posture into a plain payload type and writes that as JSON. `from` flattens the
 * source's component entries into a list, in the order the source iterates them, and `to_json`
 * turns the enumerators into their text.
 */
#include "api/ui/dto/crypto_posture_dto.hpp"

namespace api::ui::dto {

CryptoPostureDto CryptoPostureDto::from(const crypto::CryptoPosture& p) {
    CryptoPostureDto d;
    d.mode = p.mode;
    d.openssl_runtime_version = p.openssl_runtime_version;
    d.provider_name = p.provider_name;
    d.provider_version = p.provider_version;
    d.provider_validated = p.provider_validated;
    d.cmvp_certificate = p.cmvp_certificate;
    d.configuration_fingerprint = p.configuration_fingerprint;
    for (const auto& [component, entry] : p.components)
        d.components.push_back({component, entry.state, entry.detail});
    return d;
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of members
// in the output.
nlohmann::ordered_json CryptoPostureDto::to_json() const {
    nlohmann::ordered_json j;
    j["mode"] = std::string(crypto::to_string(mode));
    j["openssl_runtime_version"] = openssl_runtime_version;
    j["provider_name"] = provider_name;
    j["provider_version"] = provider_version;
    j["provider_validated"] = provider_validated;
    // Without a certificate the member is still written, as null.
    j["cmvp_certificate"] =
        cmvp_certificate ? nlohmann::ordered_json(*cmvp_certificate) : nlohmann::ordered_json();
    j["configuration_fingerprint"] = configuration_fingerprint;
    // Set before the loop so that having no components gives `[]` rather than a missing member.
    j["components"] = nlohmann::ordered_json::array();
    for (const auto& c : components) {
        nlohmann::ordered_json e;
        e["component"] = std::string(crypto::to_string(c.component));
        e["state"] = std::string(crypto::to_string(c.state));
        e["detail"] = c.detail;
        j["components"].push_back(std::move(e));
    }
    return j;
}

}  // namespace api::ui::dto
