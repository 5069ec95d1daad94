#pragma once
// EAB credentials from ZeroSSL's API for a contact address.
#include <string>

#include <nlohmann/json.hpp>

namespace acme::eab_fetch {

inline constexpr const char* kZeroSslApi = "https://api.zerossl.com";

struct FetchedEab {
    std::string eab_kid;
    std::string eab_hmac_key;  // as the CA encodes it
};

// `api_base` is ZeroSSL's API host (tests point it elsewhere).
FetchedEab fetch(const std::string& kind, const std::string& email,
                 const std::string& api_base = kZeroSslApi);
FetchedEab parse_zerossl(const nlohmann::json& answer);

}  // namespace acme::eab_fetch
