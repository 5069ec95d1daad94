#pragma once
// The packaged crypto manifest: a small JSON document compiled into the
// binary that names, for each crypto mode, the provider this build expects
// and whether that provider is a validated module.
#include <optional>
#include <string>
#include <string_view>

#include "crypto/posture.hpp"

namespace crypto::manifest {

struct ManifestEntry {
    CryptoMode mode = CryptoMode::standard;
    std::string identity;
    std::string provider_name;
    // The exact provider version required; absent accepts what the runtime has.
    std::optional<std::string> provider_version;
    // Set only for a validated module.
    std::optional<std::string> cmvp_certificate;
};

struct CryptoManifest {
    ManifestEntry standard;
    ManifestEntry fips;
    const ManifestEntry& for_mode(CryptoMode mode) const noexcept {
        return mode == CryptoMode::fips ? fips : standard;
    }
};

// The manifest built into this binary (parsed once).
const CryptoManifest& packaged_manifest();
std::string_view packaged_manifest_text() noexcept;

// Parses a manifest document; throws core::Error naming the bad member.
CryptoManifest parse_manifest(std::string_view json_text);

}  // namespace crypto::manifest
