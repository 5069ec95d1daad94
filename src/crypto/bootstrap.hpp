#pragma once
// Bringing up OpenSSL in the mode the installation file chooses.
//
// Standard mode runs on OpenSSL's default provider. Fips mode loads the FIPS
// provider, checks that it is the module the packaged manifest names, runs
// its self-test and makes "fips=yes" the default property, so every later
// algorithm fetch in the process is served by it. Either way the primitives
// are then run against known answers before anything relies on them.
//
// Call once, from the start-up thread, before other threads use OpenSSL.
#include <memory>
#include <string>

#include "core/error.hpp"
#include "crypto/installation.hpp"
#include "crypto/posture.hpp"

namespace crypto::bootstrap {

// The crypto runtime could not be brought up; what() is one sentence that
// says what is missing and how to fix it.
class CryptoBootstrapError : public core::Error {
  public:
    explicit CryptoBootstrapError(std::string message) : core::Error(std::move(message)) {}
};

class CryptoRuntime {
  public:
    CryptoMode mode() const noexcept { return posture_.mode; }
    const std::string& openssl_runtime_version() const noexcept {
        return posture_.openssl_runtime_version;
    }
    // The posture as far as the bootstrap knows it: mode, provider and the
    // primitives component; start-up adds the other components.
    const CryptoPosture& posture() const noexcept { return posture_; }
    CryptoPostureBuilder posture_builder() const { return CryptoPostureBuilder(posture_); }

  private:
    friend CryptoRuntime bootstrap_crypto(const installation::ResolvedInstallation&);
    explicit CryptoRuntime(CryptoPosture posture) : posture_(std::move(posture)) {}
    CryptoPosture posture_;
};

// Brings the runtime up or throws CryptoBootstrapError. A failed call leaves
// the process's OpenSSL configuration as it found it.
CryptoRuntime bootstrap_crypto(const installation::ResolvedInstallation& installation);

// The same bring-up for diagnostics: never throws a bootstrap failure, but
// gives a posture whose Primitives component is failed with the sentence.
CryptoPosture report_crypto_posture(const installation::ResolvedInstallation& installation);

// OpenSSL_version(OPENSSL_VERSION), e.g. "OpenSSL 3.0.11 19 Sep 2023".
std::string openssl_runtime_version();

// Runs SHA-256, HMAC-SHA256, HKDF-SHA256 and AES-256-GCM against known
// answers; throws core::Error naming the first one that disagrees.
void self_test_primitives();

// The check of a loaded FIPS provider against the manifest's fips entry;
// empty when it matches, otherwise the reason.
std::string fips_provider_mismatch(const std::string& name, const std::string& version);

}  // namespace crypto::bootstrap
