#pragma once
// The operator view of the process's crypto posture, as the Settings and
// internal CA pages show it. Written only, never read back.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/fields.hpp"
#include "crypto/posture.hpp"

namespace api::ui::dto {

struct CryptoComponentDto {
    crypto::CryptoComponent component;
    crypto::ComponentState state;
    std::string detail;
    static constexpr auto json_fields =
        std::tuple{json::field("component", &CryptoComponentDto::component),
                   json::field("state", &CryptoComponentDto::state),
                   json::field("detail", &CryptoComponentDto::detail)};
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
    static constexpr auto json_fields = std::tuple{
        json::field("mode", &CryptoPostureDto::mode),
        json::field("openssl_runtime_version", &CryptoPostureDto::openssl_runtime_version),
        json::field("provider_name", &CryptoPostureDto::provider_name),
        json::field("provider_version", &CryptoPostureDto::provider_version),
        json::field("provider_validated", &CryptoPostureDto::provider_validated),
        json::field("cmvp_certificate", &CryptoPostureDto::cmvp_certificate),
        json::field("configuration_fingerprint", &CryptoPostureDto::configuration_fingerprint),
        json::field("components", &CryptoPostureDto::components)};
};

}  // namespace api::ui::dto
