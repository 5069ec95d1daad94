#pragma once
// What the Ostrel knows of an ACME provider apart from its sealed EAB key:
// the members its row and the operator API's written form share.
#include <cstdint>
#include <optional>
#include <string>

namespace acme::providers {

struct AcmeProviderFacts {
    std::string id;
    std::string display_name;
    bool builtin = false;
    std::string directory_url;
    std::optional<std::string> staging_directory_url;
    std::string caa_issuer_domain;
    bool requires_eab = false;
    std::optional<std::string> eab_kid;
    bool supports_ari = false;
    std::optional<std::int32_t> dup_cert_limit;
    std::optional<std::int32_t> dup_cert_window_days;
    std::optional<std::string> required_key_family;
    std::optional<std::string> eab_fetch_kind;
};

}  // namespace acme::providers
