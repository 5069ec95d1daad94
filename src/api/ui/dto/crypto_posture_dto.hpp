#pragma once
// The operator view of the process's crypto posture, as the Settings and
// internal CA pages show it. Written only, never read back.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/posture.hpp"

namespace api::ui::dto {

struct CryptoComponentDto {
    crypto::CryptoComponent component;
    crypto::ComponentState state;
    std::string detail;
};

struct CryptoPostureDto {
    crypto::CryptoMode mode = crypto::CryptoMode::standard;
    std::string openssl_runtime_version;
    std::string provider_name;
    std::string provider_version;
    bool provider_validated = false;
    std::optional<std::string> cmvp_certificate;
    std::string configuration_fingerprint;
    std::vector<CryptoComponentDto> components;  // in component order

    // A copy without the manifest identity.
    static CryptoPostureDto from(const crypto::CryptoPosture& posture);
    // Members in the order above; cmvp_certificate null when absent.
    nlohmann::ordered_json to_json() const;
};

}  // namespace api::ui::dto
