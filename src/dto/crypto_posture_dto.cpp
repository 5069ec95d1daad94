/*
 * Copies the process's crypto posture into a plain struct and renders that as ordered JSON.
 */
#include "dto/crypto_posture_dto.hpp"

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

// Going through text lets json_fields alone set the members and their order, which ordered_json
// keeps where plain json would sort by key.
nlohmann::ordered_json CryptoPostureDto::to_json() const {
    return nlohmann::ordered_json::parse(json::to_text(*this));
}

}  // namespace api::ui::dto
