/*
 * Brings up OpenSSL for the configured mode and records the outcome as a posture. bootstrap_crypto
 * holds a lock while it fills a base posture from the manifest, loads the providers for the mode
 * and runs the self-tests on them. Only when these pass do the provider handles move into a
 * process-wide list; until then they are local and are unloaded when an exception leaves.
 * report_crypto_posture takes the same path but returns a bring-up failure as a posture marked
 * failed instead of throwing.
 */
#include "crypto/bootstrap.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/encoding.hpp"
#include "crypto/manifest.hpp"
#include "crypto/primitives.hpp"

namespace crypto::bootstrap {

namespace {

using Provider = std::unique_ptr<OSSL_PROVIDER, FreeWith<OSSL_PROVIDER_unload>>;

// Providers stay loaded for the life of the process once bring-up succeeds.
std::mutex g_mutex;
// Built on first use and reached only under g_mutex. Each successful bootstrap adds its handles to
// those already kept and does not replace them.
std::vector<Provider>& loaded_providers() {
    static std::vector<Provider> providers;
    return providers;
}

// OpenSSL sets value to a string that the provider owns, so it is copied into the result. An
// unreadable parameter gives an empty string, and its error is cleared so that it cannot show up
// in a later message.
std::string provider_param(OSSL_PROVIDER* prov, const char* key) {
    char* value = nullptr;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_ptr(key, &value, 0),
                           OSSL_PARAM_construct_end()};
    if (OSSL_PROVIDER_get_params(prov, params) != 1 || value == nullptr) {
        ERR_clear_error();
        return {};
    }
    return value;
}

// The environment variable comes first, as in OpenSSL itself; one that is set but empty counts as
// not set. The result is empty when OpenSSL names no directory either.
std::string modules_dir() {
    if (const char* env = std::getenv("OPENSSL_MODULES"); env != nullptr && *env != '\0') {
        return env;
    }
    const char* dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    return dir != nullptr ? dir : "";
}

// Used only in the messages to the operator, to name the file that needs editing; nothing is read
// from it here.
std::string config_file() {
    if (const char* env = std::getenv("OPENSSL_CONF"); env != nullptr && *env != '\0') return env;
    const char* dir = OPENSSL_info(OPENSSL_INFO_CONFIG_DIR);
    return std::string(dir != nullptr ? dir : "/usr/lib/ssl") + "/openssl.cnf";
}

// The tail of a sentence: it begins with "or" and brings its own full stop, so the text before it
// must end with a comma and a space.
std::string standard_fallback(const installation::ResolvedInstallation& inst) {
    return "or set mode = \"standard\" in the [crypto] section of " + inst.source() + ".";
}

// What can be said before any provider is loaded. The provider name is the manifest's expected one
// and is replaced during bring-up; a failed report keeps it, along with an empty version.
CryptoPosture base_posture(const installation::ResolvedInstallation& inst) {
    const auto& entry = manifest::packaged_manifest().for_mode(inst.crypto.mode);
    CryptoPosture p;
    p.mode = inst.crypto.mode;
    p.openssl_runtime_version = openssl_runtime_version();
    p.manifest_identity = entry.identity;
    p.provider_name = entry.provider_name;
    // Filled in from the provider that is really loaded, never assumed.
    p.provider_version.clear();
    p.provider_validated = false;
    p.configuration_fingerprint = inst.fingerprint();
    return p;
}

// Loads the FIPS provider and makes it the only source of algorithms, or
// throws with the sentence for the operator. Nothing stays changed on failure.
std::vector<Provider> bring_up_fips(const installation::ResolvedInstallation& inst,
                                    CryptoPosture& posture) {
    const std::string dir = modules_dir();
    const std::string module = (std::filesystem::path(dir) / "fips.so").string();
    std::error_code ec;
    // Checked before loading so that a missing module gets its own message with the installation
    // steps. With the error code argument, an unreadable path does not throw but counts as
    // missing.
    if (!std::filesystem::exists(module, ec)) {
        throw CryptoBootstrapError(
            "fips mode is set in " + inst.source() + " but the OpenSSL FIPS provider module " +
            module + " is missing (no FIPS provider is installed for " +
            posture.openssl_runtime_version +
            "); install the validated OpenSSL FIPS provider module into " + dir +
            " (or point OPENSSL_MODULES at its directory), write its configuration with "
            "`openssl fipsinstall -module " +
            module + " -out fipsmodule.cnf` and include that file from " + config_file() + ", " +
            standard_fallback(inst));
    }
    // Empties this thread's error queue, so the text below speaks of this load and not of an older
    // failure.
    ERR_clear_error();
    // The null context is OpenSSL's default one, shared by the process. The handle unloads the
    // provider if one of the checks below throws.
    Provider fips(OSSL_PROVIDER_load(nullptr, "fips"));
    if (!fips) {
        throw CryptoBootstrapError(
            "fips mode is set in " + inst.source() +
            " but OpenSSL could not load its FIPS provider " + module + " (" +
            openssl_error_text() +
            "); the provider's configuration is missing or does not match the module: run "
            "`openssl fipsinstall -module " +
            module + " -out fipsmodule.cnf`, include that file from " + config_file() +
            " and activate the fips provider there, " + standard_fallback(inst));
    }
    const std::string name = provider_param(fips.get(), OSSL_PROV_PARAM_NAME);
    const std::string version = provider_param(fips.get(), OSSL_PROV_PARAM_VERSION);
    // The loaded provider is compared, not the file name. A version that could not be read is
    // empty and so fails against a manifest that names one.
    if (const std::string why = fips_provider_mismatch(name, version); !why.empty()) {
        throw CryptoBootstrapError("fips mode is set in " + inst.source() + " but " + why +
                                   "; install that provider module, " + standard_fallback(inst));
    }
    if (OSSL_PROVIDER_self_test(fips.get()) != 1) {
        throw CryptoBootstrapError("fips mode is set in " + inst.source() +
                                   " but the OpenSSL FIPS provider failed its self-test (" +
                                   openssl_error_text("no detail") +
                                   "); reinstall the provider module and rerun "
                                   "`openssl fipsinstall`, " +
                                   standard_fallback(inst));
    }
    // Encoders and decoders (PEM, DER) live in the base provider.
    Provider base(OSSL_PROVIDER_load(nullptr, "base"));
    if (!base) {
        throw CryptoBootstrapError("fips mode is set in " + inst.source() +
                                   " but OpenSSL's base provider could not be loaded (" +
                                   openssl_error_text() + "); check the OpenSSL installation, " +
                                   standard_fallback(inst));
    }
    // Makes algorithm lookups in the default context require FIPS implementations by default. It
    // comes last because it is a setting of the process that unloading the providers does not take
    // back; every earlier failure leaves it untouched.
    if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
        throw CryptoBootstrapError("fips mode is set in " + inst.source() +
                                   " but OpenSSL refused to require FIPS algorithms (" +
                                   openssl_error_text() + "); check the OpenSSL configuration, " +
                                   standard_fallback(inst));
    }
    // Written only after every step has passed, so the posture never names a provider that was
    // refused.
    posture.provider_name = name;
    posture.provider_version = version;
    // The handles can only be moved, not copied, so they are pushed one by one; a braced list
    // would need copies.
    std::vector<Provider> out;
    out.push_back(std::move(fips));
    out.push_back(std::move(base));
    return out;
}

std::vector<Provider> bring_up_standard(CryptoPosture& posture) {
    ERR_clear_error();
    // retain_fallbacks = 1: the default provider stays the implicit fallback.
    Provider def(OSSL_PROVIDER_try_load(nullptr, "default", 1));
    if (!def) {
        throw CryptoBootstrapError("OpenSSL's default provider could not be loaded (" +
                                   openssl_error_text() +
                                   "); check the OpenSSL installation and OPENSSL_MODULES.");
    }
    const std::string name = provider_param(def.get(), OSSL_PROV_PARAM_NAME);
    const std::string version = provider_param(def.get(), OSSL_PROV_PARAM_VERSION);
    // A provider that reports no name leaves the manifest's name in place; the version is taken as
    // reported, even when empty.
    if (!name.empty()) posture.provider_name = name;
    posture.provider_version = version;
    std::vector<Provider> out;
    out.push_back(std::move(def));
    return out;
}

// Takes back the FIPS requirement that bring_up_fips set, and only if it is on. The error queue is
// cleared at the end, so the clean-up leaves no entries for later messages.
void disable_fips_default() {
    if (EVP_default_properties_is_fips_enabled(nullptr) == 1) {
        EVP_default_properties_enable_fips(nullptr, 0);
    }
    ERR_clear_error();
}

}  // namespace

std::string openssl_runtime_version() {
    return OpenSSL_version(OPENSSL_VERSION);
}

// Returns an empty string for a match, otherwise a clause that fits after "but" in the caller's
// sentence. The name must always match; the version counts only if the manifest gives one, and
// then as exact text, so even an added suffix is a mismatch.
std::string fips_provider_mismatch(const std::string& name, const std::string& version) {
    const auto& expected = manifest::packaged_manifest().fips;
    const std::string cert =
        expected.cmvp_certificate ? " (CMVP certificate #" + *expected.cmvp_certificate + ")" : "";
    const std::string wanted = expected.provider_name +
                               (expected.provider_version ? " " + *expected.provider_version : "");
    if (name != expected.provider_name ||
        (expected.provider_version && version != *expected.provider_version)) {
        return "the loaded FIPS provider is \"" + name + "\" version \"" + version +
               "\", not the validated " + wanted + cert + " this build requires";
    }
    return {};
}

// Runs each primitive on an input with a published result and throws at the first difference. It
// must run after the providers are loaded, as it is meant to exercise the implementations the
// process will really use.
void self_test_primitives() {
    if (core::hex_encode(sha256(view("abc"))) !=
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
        throw core::Error("SHA-256 known-answer test failed");
    }
    // RFC 4231 test case 2.
    if (core::hex_encode(hmac_sha256(view("Jefe"), view("what do ya want for nothing?"))) !=
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843") {
        throw core::Error("HMAC-SHA256 known-answer test failed");
    }
    // RFC 5869 test case 3 (no salt, no info).
    const Bytes ikm(22, 0x0b);
    // 42 bytes are more than one 32-byte SHA-256 block, so the expand step has to run twice and
    // its chaining is tested too.
    if (core::hex_encode(hkdf_sha256(ikm, std::nullopt, {}, 42)) !=
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8") {
        throw core::Error("HKDF-SHA256 known-answer test failed");
    }
    // NIST GCM test vector (AES-256, 96-bit IV, empty plaintext and AAD).
    const Bytes key(32, 0);
    const Bytes nonce(12, 0);
    // Without plaintext the output is the tag alone: 16 bytes, or 32 hex digits.
    if (core::hex_encode(aes256gcm_encrypt(key, nonce, {}, {})) !=
        "530f8afbc74536b9a963b4f1c4cb738b") {
        throw core::Error("AES-256-GCM known-answer test failed");
    }
    // Checks the sealing pair against itself: what one function seals, the other must open to the
    // same text.
    const Bytes sealed = encrypt_aes256gcm(view("self-test"), view("self-test"), view("probe"));
    if (to_string(decrypt_aes256gcm(view("self-test"), view("self-test"), sealed)) != "probe") {
        throw core::Error("AES-256-GCM sealing round trip failed");
    }
}

CryptoRuntime bootstrap_crypto(const installation::ResolvedInstallation& inst) {
    // Held to the end of the call, so two threads cannot change OpenSSL's process-wide settings or
    // the provider list at the same time.
    std::lock_guard lock(g_mutex);
    CryptoPosture posture = base_posture(inst);
    const auto& entry = manifest::packaged_manifest().for_mode(inst.crypto.mode);

    std::vector<Provider> providers = inst.crypto.mode == CryptoMode::fips
                                          ? bring_up_fips(inst, posture)
                                          : bring_up_standard(posture);
    try {
        self_test_primitives();
    } catch (const core::Error& e) {
        // The provider handles are released when the exception leaves this function, but the
        // default property is not tied to them and must be reset by hand. Otherwise later lookups
        // would still demand FIPS algorithms with no provider to serve them.
        if (inst.crypto.mode == CryptoMode::fips) disable_fips_default();
        throw CryptoBootstrapError(std::string("the crypto primitives failed their self-test on ") +
                                   posture.provider_name + " (" + e.what() +
                                   "); check the OpenSSL runtime and the installation file " +
                                   inst.source() + ".");
    }
    // Validated only with the manifest's certified module really serving.
    posture.provider_validated =
        inst.crypto.mode == CryptoMode::fips && entry.cmvp_certificate.has_value();
    // The certificate is shown only together with the validated flag; standard mode and a manifest
    // entry without a certificate both leave it empty.
    posture.cmvp_certificate = posture.provider_validated ? entry.cmvp_certificate : std::nullopt;
    // The space before the version is added only if there is one, so the text has no trailing
    // blank.
    posture.components[CryptoComponent::primitives] =
        ComponentEntry{"SHA-256, HMAC-SHA256, HKDF-SHA256 and AES-256-GCM self-tests passed on " +
                           posture.provider_name + (posture.provider_version.empty() ? "" : " ") +
                           posture.provider_version,
                       ComponentState::ready};

    // From here on the providers outlive this call. Had they stayed in the local vector, its
    // destructor would unload them on return.
    auto& kept = loaded_providers();
    for (auto& p : providers) kept.push_back(std::move(p));
    return CryptoRuntime(std::move(posture));
}

// This is a real bring-up, not a dry run: on success the providers stay loaded and, in fips mode,
// the FIPS requirement stays on. Only CryptoBootstrapError becomes a report; other exceptions pass
// through.
CryptoPosture report_crypto_posture(const installation::ResolvedInstallation& inst) {
    try {
        return bootstrap_crypto(inst).posture();
    } catch (const CryptoBootstrapError& e) {
        // Starts again from the base posture, because the one being filled was lost with the
        // exception. The message for the operator becomes the detail of the failed component.
        CryptoPosture posture = base_posture(inst);
        posture.components[CryptoComponent::primitives] =
            ComponentEntry{e.what(), ComponentState::failed};
        return posture;
    }
}

}  // namespace crypto::bootstrap
