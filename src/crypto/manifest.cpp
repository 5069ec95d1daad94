/*
 * Holds the packaged crypto manifest as JSON text and turns it into typed entries, one for each
 * crypto mode. parse_manifest checks the outer shape, then entry checks and copies one mode, using
 * optional_text to read its text fields. Both modes must be complete whichever one the process
 * runs in; otherwise core::Error is thrown. packaged_manifest parses the built-in text once and
 * shares the result.
 */
#include "crypto/manifest.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace crypto::manifest {

namespace {

// The fips entry pins the OpenSSL 3.0 FIPS provider release covered by its
// CMVP certificate; a different module is not the validated one.
constexpr std::string_view kManifest = R"({
  "format": 1,
  "modes": {
    "standard": {
      "identity": "korvane-ostrel/standard/openssl-default-provider",
      "provider": { "name": "OpenSSL Default Provider", "version": null },
      "cmvp_certificate": null
    },
    "fips": {
      "identity": "korvane-ostrel/fips/openssl-fips-provider-3.0.9",
      "provider": { "name": "OpenSSL FIPS Provider", "version": "3.0.9" },
      "cmvp_certificate": "4282"
    }
  }
}
)";

// Absent and null both give nullopt, as for the standard mode's version. Another type throws with
// the full key, for example `modes.fips.provider.version` for a numeric version.
std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key,
                                         const std::string& where) {
    if (!obj.contains(key) || obj.at(key).is_null()) return std::nullopt;
    if (!obj.at(key).is_string()) {
        throw core::Error("crypto manifest: `" + where + "." + key + "` must be text or null");
    }
    return obj.at(key).get<std::string>();
}

ManifestEntry entry(const nlohmann::json& modes, CryptoMode mode) {
    // The mode's text form is also its key under `modes`, so to_string and the manifest must
    // agree.
    const std::string name(to_string(mode));
    const std::string where = "modes." + name;
    if (!modes.contains(name) || !modes.at(name).is_object()) {
        throw core::Error("crypto manifest: missing `" + where + "`");
    }
    const auto& m = modes.at(name);
    ManifestEntry out;
    out.mode = mode;
    // optional_text accepts a missing or null field, so a required one is checked here for absence
    // and emptiness.
    auto identity = optional_text(m, "identity", where);
    if (!identity || identity->empty()) {
        throw core::Error("crypto manifest: `" + where + ".identity` must be non-empty text");
    }
    out.identity = *identity;
    if (!m.contains("provider") || !m.at("provider").is_object()) {
        throw core::Error("crypto manifest: missing `" + where + ".provider`");
    }
    auto provider_name = optional_text(m.at("provider"), "name", where + ".provider");
    if (!provider_name || provider_name->empty()) {
        throw core::Error("crypto manifest: `" + where + ".provider.name` must be non-empty text");
    }
    out.provider_name = *provider_name;
    out.provider_version = optional_text(m.at("provider"), "version", where + ".provider");
    out.cmvp_certificate = optional_text(m, "cmvp_certificate", where);
    return out;
}

}  // namespace

std::string_view packaged_manifest_text() noexcept {
    return kManifest;
}

CryptoManifest parse_manifest(std::string_view json_text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::parse_error& e) {
        throw core::Error(std::string("crypto manifest is not valid JSON: ") + e.what());
    }
    // The order matters: at() is reached only once the key is known to exist, so a missing
    // `format` gets this message and not the JSON library's own exception.
    if (!doc.is_object() || !doc.contains("format") || doc.at("format") != 1) {
        throw core::Error("crypto manifest: `format` must be 1");
    }
    if (!doc.contains("modes") || !doc.at("modes").is_object()) {
        throw core::Error("crypto manifest: missing `modes`");
    }
    const auto& modes = doc.at("modes");
    return CryptoManifest{entry(modes, CryptoMode::standard), entry(modes, CryptoMode::fips)};
}

const CryptoManifest& packaged_manifest() {
    // Initialised on the first call, once even with concurrent callers; if parsing throws, the
    // next call tries again.
    static const CryptoManifest manifest = parse_manifest(kManifest);
    return manifest;
}

}  // namespace crypto::manifest
