/*
 * Exercises the change of the CA passphrase against a real database and a key directory on disk.
 * Installed sets up a CA under the old passphrase, the tests seal secrets into the tables that
 * hold them, run rotate_passphrase, and open the results again with the old or the new passphrase.
 * They cover refused passphrases, a complete rotation, and secrets that the current passphrase
 * cannot open. Each test has its own database and directory, so a rotation in one does not affect
 * another.
 */
#include <gtest/gtest.h>
#include "support/errors.hpp"

#include "notifications/webhook_secret.hpp"

#include "ca/builtin.hpp"
#include "ca/keystore.hpp"
#include "ca/persistence.hpp"
#include "ca/rotate.hpp"
#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "support.hpp"
#include "support/database.hpp"

using catest::TempDir;
namespace rot = ca::rotate;

using testsupport::error_of;
namespace {

constexpr const char* kOld = "the old passphrase";
constexpr const char* kNew = "a brand new passphrase";
// Passed to the rotation as the default it must refuse. It has 11 characters, so it would also
// fail the minimum of 12; the message expected for it shows that the default is checked before the
// length.
constexpr const char* kDev = "dev-default";

// The label must be the one the rotation uses for the column the blob goes into, otherwise the
// blob will not open there.
crypto::Bytes seal(std::string_view pass, std::string_view label, std::string_view text) {
    return crypto::encrypt_aes256gcm(crypto::view(pass), crypto::view(label), crypto::view(text));
}

// AES-GCM authenticates what it decrypts, so a blob still sealed under another passphrase fails
// here and does not come back as garbled text.
std::string open(std::string_view pass, std::string_view label, const crypto::Bytes& b) {
    return crypto::to_string(crypto::decrypt_aes256gcm(crypto::view(pass), crypto::view(label), b));
}

// The order of the members matters: pool is taken from db and ca_dir from dir, so both sources
// must be declared first. Destruction runs in reverse, which lets go of the pool handle before the
// database.
struct Installed {
    testsupport::TestDatabase db;
    TempDir dir;
    db::PoolPtr pool = db.pool();
    std::string ca_dir = dir.path() + "/ca";
    Installed() { ca::BuiltinCA::init_persistent(ca_dir, kOld, *pool, std::nullopt); }
    // The statement must take the blob as its only parameter, $1. It is bound as binary, so zero
    // bytes in the ciphertext survive.
    void put(const std::string& sql, const crypto::Bytes& blob) {
        pool->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(sql, pqxx::binarystring(blob.data(), blob.size()));
        });
    }
    // An ACME account row whose credentials are the sealed blob.
    void add_account(const std::string& id, const crypto::Bytes& blob) {
        pool->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, "
                "updated_at) VALUES ($1, $2, 'ops@example.com', 'host', $3, $3)",
                id, pqxx::binarystring(blob.data(), blob.size()), "2026-01-01T00:00:00+00:00");
        });
    }
    // Reads the first column of the first row, so the query must return a row and should select a
    // single one. The bytes are copied out because the binarystring lives only inside the lambda.
    crypto::Bytes get(const std::string& sql) {
        return pool->autocommit([&](pqxx::nontransaction& tx) {
            pqxx::binarystring b(tx.exec(sql)[0][0]);
            return crypto::Bytes(b.data(), b.data() + b.size());
        });
    }
};

}  // namespace

TEST(PassphraseRotation, RefusesBadNewPassphrases) {
    KORVANE_REQUIRE_DB();
    Installed inst;
    // Surrounding whitespace is dropped before the checks: a blank string counts as empty, and the
    // old passphrase plus a newline as unchanged. The accented string takes two bytes a letter in
    // UTF-8, so a count of bytes would let it through; the limit counts characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  \n", "new passphrase is empty"},
        {kDev, "refusing to rotate to the insecure default passphrase"},
        {std::string(kOld) + "\n", "new passphrase is identical to the current one"},
        {"elevenchars", "new passphrase is shorter than 12 characters"},
        {"ééééééééééé", "new passphrase is shorter than 12 characters"},
    };
    for (const auto& [next, err] : cases) {
        EXPECT_EQ(error_of([&] {
                      rot::rotate_passphrase(*inst.pool, inst.ca_dir, kOld, next, false, kDev);
                  }),
                  err)
            << next;
    }
    // The new passphrase is acceptable here, so only the wrong current one can cause the refusal.
    EXPECT_EQ(error_of([&] {
                  rot::rotate_passphrase(*inst.pool, inst.ca_dir, "not it at all", kNew, false,
                                         kDev);
              }),
              "current passphrase does not open the CA keystore - check KORVANE_CA_KEY_PASSPHRASE");
}

TEST(PassphraseRotation, ReSealsEverySecretAndTheKeyFiles) {
    KORVANE_REQUIRE_DB();
    Installed inst;
    inst.add_account("acct1", seal(kOld, rot::kAcmeAccountLabel, "creds"));
    // This table and dns_providers share one label but hold different texts, so a rotation that
    // skipped one or mixed them up would be noticed.
    inst.put(
        "INSERT INTO dns_provider_config (id, provider, config_enc) VALUES (1, "
        "'cloudflare', $1)",
        seal(kOld, rot::kDnsProviderConfigLabel, "legacy"));
    inst.put(
        "INSERT INTO dns_providers (id, name, provider, config_enc, created_at, "
        "updated_at) VALUES ('cf', 'Main zone', 'cloudflare', $1, "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        seal(kOld, rot::kDnsProviderConfigLabel, "cf-config"));
    // A built-in provider with its EAB key stored.
    inst.put("UPDATE acme_providers SET eab_hmac_enc = $1 WHERE id = 'zerossl'",
             seal(kOld, rot::kAcmeProviderEabLabel, "eab"));
    // This column holds the sealed bytes as hex text, so put() does not fit. The upsert works
    // whether or not row 1 already exists.
    inst.pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO backup_config (id, passphrase_enc) VALUES (1, $1) ON CONFLICT (id) DO "
            "UPDATE SET passphrase_enc = EXCLUDED.passphrase_enc",
            core::hex_encode(seal(kOld, rot::kBackupPassphraseLabel, "backup")));
    });

    // Webhook secrets have their own sealed text form, so they are written and read through the
    // notifications functions.
    inst.pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO watchlist (id, target_id, webhook_url, webhook_secret) VALUES "
            "('w1', 'app.example.com:443', 'https://hooks.example/x', $1)",
            notifications::seal_webhook_secret(kOld, "hook-secret"));
    });

    // The newline is dropped before sealing; if it were kept, none of the checks below would open
    // anything with plain kNew.
    rot::rotate_passphrase(*inst.pool, inst.ca_dir, kOld, std::string(kNew) + "\n", false, kDev);

    EXPECT_EQ(open(kNew, rot::kAcmeAccountLabel, inst.get("SELECT creds_enc FROM acme_accounts")),
              "creds");
    EXPECT_EQ(open(kNew, rot::kDnsProviderConfigLabel,
                   inst.get("SELECT config_enc FROM dns_provider_config")),
              "legacy");
    EXPECT_EQ(
        open(kNew, rot::kDnsProviderConfigLabel, inst.get("SELECT config_enc FROM dns_providers")),
        "cf-config");
    EXPECT_EQ(open(kNew, rot::kAcmeProviderEabLabel,
                   inst.get("SELECT eab_hmac_enc FROM acme_providers WHERE id = 'zerossl'")),
              "eab");
    const auto backup_hex = inst.pool->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT passphrase_enc FROM backup_config")[0][0].as<std::string>();
    });
    EXPECT_EQ(open(kNew, rot::kBackupPassphraseLabel, *core::hex_decode(backup_hex)), "backup");
    const auto webhook = inst.pool->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT webhook_secret FROM watchlist")[0][0].as<std::string>();
    });
    EXPECT_EQ(notifications::open_webhook_secret(kNew, webhook), "hook-secret");
    // The updated_by value shows that the keystore row was rewritten by the rotation and is not
    // the one from the installation.
    auto row = ca::keystore::get_ca_key(*inst.pool, "intermediate");
    EXPECT_EQ(row->updated_by, "rotate-ca-passphrase");
    EXPECT_TRUE(rot::passphrase_matches_keystore(*inst.pool, kNew));
    EXPECT_FALSE(rot::passphrase_matches_keystore(*inst.pool, kOld));
    // The CA keys are kept in files as well as in the database, and both copies have to move to
    // the new passphrase.
    EXPECT_NO_THROW(ca::persistence::read_key_file(inst.ca_dir, "root_key.pem", kNew));
    EXPECT_NO_THROW(ca::persistence::read_key_file(inst.ca_dir, "intermediate_key.pem", kNew));
    // The CA opens under the new passphrase.
    EXPECT_NO_THROW(ca::BuiltinCA::init_persistent(inst.ca_dir, kNew, *inst.pool, std::nullopt));
}

TEST(PassphraseRotation, AnUnopenableSecretStopsTheRotation) {
    KORVANE_REQUIRE_DB();
    Installed inst;
    // Neither account is sealed under kOld. They are added as b2, then a1, while the message lists
    // a1 first, so the ids are reported in sorted order.
    inst.add_account("b2", seal("x", rot::kAcmeAccountLabel, "c"));
    inst.add_account("a1", seal("y", rot::kAcmeAccountLabel, "c"));
    EXPECT_EQ(
        error_of([&] { rot::rotate_passphrase(*inst.pool, inst.ca_dir, kOld, kNew, false, kDev); }),
        "refusing to rotate: 2 acme_accounts row(s) cannot be decrypted with the current "
        "passphrase and would be permanently stranded: a1, b2. Re-run with --allow-stranded to "
        "proceed anyway (those rows will need to be re-registered afterwards)");
    // Stranding chosen explicitly: the rotation runs, but an EAB key that
    // does not open still stops it, and nothing is committed.
    inst.put(
        "INSERT INTO acme_providers (id, display_name, directory_url, caa_issuer_domain, "
        "eab_kid, eab_hmac_enc, created_at, updated_at) VALUES ('p', 'Custom', "
        "'https://acme.example/directory', 'example', 'kid', $1, "
        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        seal("z", rot::kAcmeProviderEabLabel, "eab"));
    const auto err =
        error_of([&] { rot::rotate_passphrase(*inst.pool, inst.ca_dir, kOld, kNew, true, kDev); });
    // Only the start of the message is compared, as a find at position 0; what follows is left
    // open.
    EXPECT_EQ(err.rfind("acme provider p external account binding key cannot be decrypted", 0), 0u)
        << err;
    // Both the keystore and the key file still open with the old passphrase, so the stopped run
    // changed neither.
    EXPECT_TRUE(rot::passphrase_matches_keystore(*inst.pool, kOld));
    EXPECT_NO_THROW(ca::persistence::read_key_file(inst.ca_dir, "root_key.pem", kOld));
    inst.pool->autocommit(
        [](pqxx::nontransaction& tx) { tx.exec("DELETE FROM acme_providers WHERE id = 'p'"); });
    // With the provider row gone, only the two accounts cannot be opened, and the allow-stranded
    // argument lets the rotation finish despite them.
    rot::rotate_passphrase(*inst.pool, inst.ca_dir, kOld, kNew, true, kDev);
    EXPECT_TRUE(rot::passphrase_matches_keystore(*inst.pool, kNew));
}
