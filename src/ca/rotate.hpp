#pragma once
// Changing the CA passphrase: every secret sealed under it is re-sealed under
// the new one in one transaction, then the CA key files are rewritten. Runs
// as the one-shot `rotate-ca-passphrase` subcommand.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/openssl.hpp"
#include "db/base/pool.hpp"

namespace ca::rotate {

// The purpose labels the sealed secrets are bound to; their owners seal
// with the same constants.
inline constexpr std::string_view kAcmeAccountLabel = "korvane-acme-account-v1";
inline constexpr std::string_view kAcmeProviderEabLabel = "korvane-acme-provider-eab-v1";
inline constexpr std::string_view kDnsProviderConfigLabel = "dns-provider-config";
inline constexpr std::string_view kBackupPassphraseLabel = "korvane-backup-passphrase-v1";

inline constexpr std::size_t kMinPassphraseChars = 12;

// Fails with the refusal texts of the rotation; `dev_default` is the
// built-in development passphrase that may never become the new one.
// A secret that does not open under the current passphrase fails the
// rotation before anything is committed, except ACME accounts the operator
// chose to strand with `allow_stranded`. The CA key files present are opened
// before the transaction and their re-encrypted forms staged beside them;
// they move into place only after the commit.
void rotate_passphrase(db::Pool& pool, const std::string& ca_dir, const std::string& current,
                       const std::string& new_passphrase, bool allow_stranded,
                       const std::string& dev_default);

// Tests only: called with each step a rotation reaches, so a test can end
// the process there ("key files staged", "before commit", "committed",
// "root_key.pem installed", "intermediate_key.pem installed").
using RotationStepHook = void (*)(std::string_view step);
void set_rotation_step_hook_for_tests(RotationStepHook hook);

// Whether the passphrase opens the keystore's intermediate key (true when
// there is none to open).
bool passphrase_matches_keystore(db::Pool& pool, std::string_view passphrase);

// Ids, in id order, of the ACME accounts whose credentials do not open.
std::vector<std::string> stranded_acme_account_ids(db::Pool& pool, std::string_view passphrase);

// The blob sealed under the new passphrase, or none when it does not open
// under the current one.
std::optional<crypto::Bytes> reencrypt_blob(const std::string& what, std::string_view label,
                                            std::string_view current, std::string_view next,
                                            crypto::ByteView blob);

// The success text the subcommand prints.
inline constexpr const char* kRotatedMessage =
    "CA passphrase rotated. Update KORVANE_CA_KEY_PASSPHRASE wherever it is configured and record "
    "the new passphrase for disaster recovery - encrypted backups and keystore restores need it. "
    "Previously issued KOR verification codes no longer verify.\n";

}  // namespace ca::rotate
