#pragma once
// The CA directory: encrypted key files, certificate files, and the small
// checks on certificates that start-up and rotation make. Plain functions
// without state; failures throw core::Error with a context chain.
//
// Key files are written to a temporary file of mode 0600 in the same
// directory and renamed over the old one, so a key file is never seen half
// written and never keeps a looser mode than 0600.
#include <functional>
#include <string>
#include <string_view>

#include "ca/blocks.hpp"
#include "crypto/openssl.hpp"

namespace ca::persistence {

inline constexpr const char* kRootKeyFile = "root_key.pem";
inline constexpr const char* kRootCertFile = "root_cert.pem";
inline constexpr const char* kIntermediateKeyFile = "intermediate_key.pem";
inline constexpr const char* kIntermediateCertFile = "intermediate_cert.pem";
inline constexpr const char* kCeremonyManifestFile = "ca-manifest.json";

// Creates the CA directory (and missing parents) when it does not exist, the
// directory itself with mode 0700; true when it was created here. Throws
// core::Error with the system's text on failure.
bool create_ca_dir(const std::string& dir);

std::string encrypt_key_pem(const EVP_PKEY* key, std::string_view passphrase);
// "failed to decrypt CA key - check KORVANE_CA_KEY_PASSPHRASE" on any failure.
crypto::PKey decrypt_key_pem(std::string_view pem, std::string_view passphrase);

// Writes `content` into a new file of `mode` beside `path` (created 0600
// first) and renames it over `path`; an old file is replaced whole.
void replace_file(const std::string& path, std::string_view content, unsigned mode);
void write_key_file(const std::string& dir, const std::string& name, const EVP_PKEY* key,
                    std::string_view passphrase);
void write_cert_file(const std::string& dir, const std::string& name, std::string_view pem);
crypto::PKey read_key_file(const std::string& dir, const std::string& name,
                           std::string_view passphrase);
std::string read_cert_file(const std::string& dir, const std::string& name);

// A passphrase rotation writes each re-encrypted key file beside its target
// as "<name>.rotating" (mode 0600) and renames it into place only once the
// database holds the new passphrase.
inline constexpr const char* kStagedSuffix = ".rotating";
std::string staged_name(const std::string& name);
// Moves the staged file over `name`; false when there is none.
bool install_staged_key_file(const std::string& dir, const std::string& name);
void remove_staged_key_file(const std::string& dir, const std::string& name) noexcept;
// Finishes a rotation that was interrupted after its commit: for each CA key
// file whose target does not open under `passphrase` while its staged file
// does, the staged file is moved into place. Anything else is left alone.
void finish_interrupted_rotation(const std::string& dir, std::string_view passphrase);

// An intermediate rotation stages the new key and certificate under these
// names, records them in the database, then moves the key and then the
// certificate into place; a crash leaves the old pair, the new pair, or a
// staged remainder that start-up settles.
inline constexpr const char* kStagedIntermediateKeyFile = ".intermediate_key.pem.new";
inline constexpr const char* kStagedIntermediateCertFile = ".intermediate_cert.pem.new";
void stage_intermediate_key(const std::string& dir, const EVP_PKEY* key,
                            std::string_view passphrase);
void stage_intermediate_cert(const std::string& dir, std::string_view cert_pem);
// Renames `from` over `to` in the directory and syncs it; false when `from`
// does not exist.
bool move_into_place(const std::string& dir, const std::string& from, const std::string& to);
void discard_staged_intermediate(const std::string& dir) noexcept;
// Completes a staged pair when its certificate matches the key it would sit
// beside and either `recorded` says the database names its fingerprint or
// the key was already moved (which only happens after the record); discards
// it otherwise.
void settle_staged_intermediate(const std::string& dir, std::string_view passphrase,
                                const std::function<bool(const std::string&)>& recorded);
// Removes the temporary files of replace_file that a killed process left.
void remove_stray_temp_files(const std::string& dir);

// Narrows the directory to 0700 and every key file in it to 0600 when other
// users could reach them, with a WARN naming each change; throws core::Error
// with a sentence when a mode cannot be narrowed.
void narrow_modes(const std::string& dir);

// root_key.pem and intermediate_key.pem both exist.
bool filesystem_has_keys(const std::string& dir) noexcept;
// root_cert.pem, intermediate_key.pem, intermediate_cert.pem exist and
// root_key.pem does not.
bool filesystem_has_ceremony_artifacts(const std::string& dir) noexcept;
bool file_exists(const std::string& dir, const std::string& name) noexcept;

// SHA-256 of the first certificate's DER as upper-case hex pairs joined by ":".
std::string cert_fingerprint(std::string_view pem);
std::string cert_fingerprint(const X509* cert);
// Only the child's signature is checked against the parent's key.
void verify_chain(X509* child, X509* parent);
KeyAlgorithm detect_algo_from_cert(X509* cert);

}  // namespace ca::persistence
