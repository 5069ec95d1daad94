// Accounts against pebble: registration, sealed storage, restoration, the
// stranded-row refusals, EAB, the registry's cache and the boot scan.
#include <gtest/gtest.h>

#include "acme/default_account.hpp"
#include "acme/registry.hpp"
#include "ca/keystore.hpp"
#include "ca/persistence.hpp"
#include "crypto/keys.hpp"
#include "support/database.hpp"
#include "support/errors.hpp"
#include "support/log_capture.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"

namespace {

using testsupport::error_of;

// The first passphrase seals what the tests store; the second plays the part of a rotated one that
// cannot open it.
constexpr const char* kPass = "account-test-passphrase";
constexpr const char* kOtherPass = "another-ca-passphrase";
constexpr const char* kEmail = "ops@example.test";

// Registers the running pebble server as a custom provider and returns the row as read back from
// the database, which is the form open_account takes. The pebble.test value comes back later as
// the client's CAA issuer domain.
acme::providers::AcmeProviderRow add_pebble_provider(db::Pool& pool,
                                                     const testsupport::Pebble& pebble,
                                                     bool requires_eab = false) {
    acme::providers::create_custom(pool, {"pebble", "Pebble", pebble.directory_url(), std::nullopt,
                                          "pebble.test", requires_eab});
    return *acme::providers::get(pool, "pebble");
}

// The columns as text. The sealed credentials are hex, so two reads can be compared byte for byte
// without decrypting them.
struct AccountRow {
    std::string creds_hex, email, provider_id, environment, directory_url, created_at, updated_at;
};

// Reads the table with plain SQL instead of the account code, so a test sees what was really
// stored. None means no row has that id.
std::optional<AccountRow> account_row(db::Pool& pool, const std::string& id) {
    return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<AccountRow> {
        auto r = tx.exec_params(
            "SELECT encode(creds_enc, 'hex'), email, provider_id, environment, directory_url, "
            "created_at, updated_at FROM acme_accounts WHERE id = $1",
            id);
        if (r.empty()) return std::nullopt;
        // Filled by position: the SELECT list and the fields of AccountRow must keep the same
        // order.
        return AccountRow{r[0][0].c_str(), r[0][1].c_str(), r[0][2].c_str(), r[0][3].c_str(),
                          r[0][4].c_str(), r[0][5].c_str(), r[0][6].c_str()};
    });
}

// Skipping in SetUp also keeps the test body from running, so a machine without PostgreSQL or
// pebble reports skips rather than failures.
class AcmeAccounts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        if (!testsupport::pebble_available()) GTEST_SKIP() << "pebble is not installed";
    }
};

// Follows one stored account through its whole life. The stages share a single row and depend on
// their order: each one checks what the stage before left behind.
TEST_F(AcmeAccounts, RegisterStoreRestoreAndStrand) {
    testsupport::TestDatabase db;
    auto pool = db.pool();
    testsupport::Pebble pebble;
    // Pebble serves HTTPS under its own CA, so OpenSSL's default trust must point at that CA's
    // file before the first client connects.
    testsupport::ScopedEnv trust("SSL_CERT_FILE", pebble.ca_file().c_str());
    const auto row = add_pebble_provider(*pool, pebble);
    const std::string key = acme::composite_account_key(kEmail, "pebble", false);
    // Stops the test here on a mismatch, because the log lines and error texts below spell this
    // key out.
    ASSERT_EQ(key, "ops@example.test:pebble:production");

    std::string first_id;
    {
        // Each stage captures logs in its own block, so a line from an earlier stage cannot
        // satisfy a later check.
        testsupport::LogCapture log;
        auto client = acme::AcmeClient::open_account(kEmail, key, pool, std::string(kPass), row,
                                                     false, false);
        first_id = client.account->id();
        // An ACME account is identified by the URL the CA gave it, so its id points at the local
        // server.
        EXPECT_NE(first_id.find("https://localhost:"), std::string::npos);
        EXPECT_EQ(client.caa_issuer_domain, "pebble.test");
        EXPECT_NE(log.text().find("Persisted new ACME account credentials to database"),
                  std::string::npos);
        EXPECT_NE(log.text().find("account_key=ops@example.test:pebble:production"),
                  std::string::npos);
        const auto creds = acme::parse_credentials(client.creds_json);
        EXPECT_EQ(creds.id, first_id);
        EXPECT_EQ(creds.directory, std::optional<std::string>(pebble.directory_url()));
        // The private key never reaches a log line.
        EXPECT_EQ(log.text().find(creds.key_pkcs8), std::string::npos);
    }
    const auto stored = account_row(*pool, key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->email, kEmail);
    EXPECT_EQ(stored->provider_id, "pebble");
    EXPECT_EQ(stored->environment, "production");
    EXPECT_EQ(stored->directory_url, pebble.directory_url());
    // The baseline for later: equal times show a row written once, and a later write would move
    // updated_at.
    EXPECT_EQ(stored->created_at, stored->updated_at);

    {
        testsupport::LogCapture log;
        auto again = acme::AcmeClient::open_account(kEmail, key, pool, std::string(kPass), row,
                                                    false, false);
        // The same account URL shows that the stored key was reused and no second account
        // registered.
        EXPECT_EQ(again.account->id(), first_id);
        EXPECT_NE(log.text().find("Restored existing ACME account from database"),
                  std::string::npos);
        // The restored account signs requests the CA accepts.
        EXPECT_NO_THROW(again.account->post(first_id, std::nullopt));
    }
    // Restoring only reads: the row keeps its update time.
    EXPECT_EQ(account_row(*pool, key)->updated_at, stored->updated_at);

    // The full text is compared because the operator acts on it: it names the account, the contact
    // and the row to delete.
    const std::string stranded =
        "stored ACME credentials for ops@example.test:pebble:production (contact "
        "ops@example.test) could not be decrypted - CA passphrase rotated? Fix: restart the "
        "ostrel with the correct CA passphrase, or delete the stranded acme_accounts row "
        "'ops@example.test:pebble:production' (operator DB action - see the CA passphrase "
        "rotation runbook) so the next renewal for that profile registers a fresh account; ARI "
        "renewal continuity for that account is lost. The stored account row was left untouched.";
    // Credentials that do not open must stop the call. Registering a replacement here would
    // overwrite a row that the right passphrase could still open.
    EXPECT_EQ(error_of([&] {
                  acme::AcmeClient::open_account(kEmail, key, pool, std::string(kOtherPass), row,
                                                 false, false);
              }),
              stranded);
    EXPECT_EQ(error_of([&] {
                  acme::AcmeClient::restore_for_provider(*pool, kOtherPass, key, kEmail, row,
                                                         false);
              }),
              stranded);
    // A blank contact never re-registers, even when allowed.
    const std::string blank_error = error_of([&] {
        acme::AcmeClient::open_account("  ", key, pool, std::string(kOtherPass), row, false, true);
    });
    // Only the start is compared, since a blank contact leaves out the part in brackets that
    // follows the key in the full text above.
    EXPECT_EQ(blank_error.rfind("stored ACME credentials for ops@example.test:pebble:production "
                                "could not be decrypted",
                                0),
              0u)
        << blank_error;
    // After three refusals the sealed bytes are still those first stored.
    EXPECT_EQ(account_row(*pool, key)->creds_hex, stored->creds_hex);

    // The boot scan names the row that no longer opens.
    {
        testsupport::LogCapture log;
        // The scan reports through the log alone: a row it cannot open does not make it throw.
        acme::boot_warm_scan(*pool, kOtherPass);
        EXPECT_NE(log.text().find("stranded ACME account: stored credentials cannot be decrypted "
                                  "under the boot passphrase - CA passphrase rotated?"),
                  std::string::npos);
        EXPECT_NE(log.text().find("id=ops@example.test:pebble:production"), std::string::npos);
    }
    {
        testsupport::LogCapture log;
        // The same untouched row opens under the first passphrase, so the warning above came from
        // the passphrase and not from damaged data.
        acme::boot_warm_scan(*pool, kPass);
        EXPECT_NE(log.text().find("Boot warm scan: all stored acme_accounts rows decrypt cleanly "
                                  "under the boot passphrase"),
                  std::string::npos);
        EXPECT_EQ(log.text().find("stranded"), std::string::npos);
    }

    // The operator's re-registration replaces the row, keeping created_at.
    {
        testsupport::LogCapture log;
        // Runs under the second passphrase, which cannot open the stored row, and still succeeds
        // because the replacement was asked for outright.
        auto fresh = acme::new_or_reregister(kEmail, row, false, pool, kOtherPass);
        // A CA answers a known key with its existing account, so a different id means that a new
        // key was registered.
        EXPECT_NE(fresh.account->id(), first_id);
        EXPECT_NE(log.text().find("operator-requested re-register"), std::string::npos);
    }
    const auto replaced = account_row(*pool, key);
    EXPECT_NE(replaced->creds_hex, stored->creds_hex);
    // An unchanged creation time beside new credentials shows the row was updated in place, not
    // deleted and inserted again.
    EXPECT_EQ(replaced->created_at, stored->created_at);

    // Without a database nothing is read or stored.
    auto memory_only =
        acme::AcmeClient::open_account("mem@example.test", "mem@example.test:pebble:production",
                                       nullptr, std::nullopt, row, false, false);
    // The null pool passed above let the account register with the CA while leaving no row behind.
    EXPECT_FALSE(account_row(*pool, "mem@example.test:pebble:production"));
    // Restoring does not fall back to registering: a missing row is an error, even though the CA
    // knows an account for this contact.
    EXPECT_EQ(error_of([&] {
                  acme::AcmeClient::restore_for_provider(
                      *pool, kPass, "mem@example.test:pebble:production", "mem@example.test", row,
                      false);
              }),
              "ACME account mem@example.test:pebble:production is not stored");
}

// Covers a first registration with a passphrase that no longer matches the CA's own key. No
// account row exists yet, so the refusal cannot come from stored credentials.
TEST_F(AcmeAccounts, StalePassphraseRefusedBeforeRegistering) {
    testsupport::TestDatabase db;
    auto pool = db.pool();
    testsupport::Pebble pebble;
    testsupport::ScopedEnv trust("SSL_CERT_FILE", pebble.ca_file().c_str());
    const auto row = add_pebble_provider(*pool, pebble);
    auto ca_key = crypto::generate_ec_key(crypto::EcCurve::P256);
    // The intermediate key is sealed under the first passphrase, which gives open_account
    // something to test the offered passphrase against.
    ca::keystore::upsert_ca_key(*pool, "intermediate",
                                ca::persistence::encrypt_key_pem(ca_key.get(), kPass), "cert",
                                "ecdsa", "fp");
    const std::string key = acme::composite_account_key(kEmail, "pebble", false);
    EXPECT_EQ(error_of([&] {
                  acme::AcmeClient::open_account(kEmail, key, pool, std::string(kOtherPass), row,
                                                 false, false);
              }),
              "CA passphrase rotated since ostrel start - restart the ostrel before ACME account "
              "changes");
    // Nothing was stored under the wrong passphrase; such a row could not be opened after a
    // restart with the right one.
    EXPECT_FALSE(account_row(*pool, key));
    // The same call with only the passphrase changed succeeds, which pins the refusal on the
    // passphrase.
    EXPECT_NO_THROW(
        acme::AcmeClient::open_account(kEmail, key, pool, std::string(kPass), row, false, false));
}

// Walks through external account binding: no credentials, good ones, good ones that cannot be
// unsealed, and wrong ones.
TEST_F(AcmeAccounts, ExternalAccountBinding) {
    testsupport::TestDatabase db;
    auto pool = db.pool();
    testsupport::PebbleOptions options;
    options.eab_required = true;
    options.eab_keys = {{"kid-1", testsupport::kPebbleKid1Hmac}};
    testsupport::Pebble pebble(options);
    testsupport::ScopedEnv trust("SSL_CERT_FILE", pebble.ca_file().c_str());
    // The requirement is set on both sides: the server enforces it, and the provider row lets the
    // client refuse with advice on where to enter the credentials.
    auto row = add_pebble_provider(*pool, pebble, /*requires_eab=*/true);
    const std::string key = acme::composite_account_key(kEmail, "pebble", false);
    EXPECT_EQ(error_of([&] {
                  acme::AcmeClient::open_account(kEmail, key, pool, std::string(kPass), row,
                                                 false, false);
              }),
              "Pebble requires External Account Binding (EAB) credentials and none are stored - "
              "enter the EAB key ID and HMAC in Settings → Certificate Providers");

    acme::providers::set_eab(*pool, kPass, "pebble", "kid-1", testsupport::kPebbleKid1Hmac);
    // The row is a copy taken before the credentials were set, so it must be read again or the
    // client would still find none.
    row = *acme::providers::get(*pool, "pebble");
    auto client =
        acme::AcmeClient::open_account(kEmail, key, pool, std::string(kPass), row, false, false);
    EXPECT_FALSE(client.account->id().empty());
    // Uses a new account key, so no stored account can be restored and the sealed HMAC is needed;
    // without a passphrase it cannot be opened.
    EXPECT_EQ(error_of([&] {
                  acme::AcmeClient::open_account("x@example.test", "x", pool, std::nullopt, row,
                                                 false, false);
              }),
              "EAB decryption requires the CA passphrase");

    // A wrong HMAC is the CA's refusal.
    acme::providers::set_eab(*pool, kPass, "pebble", "kid-1", "AAAA");
    row = *acme::providers::get(*pool, "pebble");
    // Another unused key forces a real registration attempt, which is what brings the wrong HMAC
    // before the CA.
    const auto refused = error_of([&] {
        acme::AcmeClient::open_account("y@example.test", "y", pool, std::string(kPass), row, false,
                                       false);
    });
    // Only the client's own prefix is fixed; the rest of the text depends on the CA's answer.
    EXPECT_EQ(refused.rfind("failed to create ACME account: ", 0), 0u) << refused;
}

// Checks that the registry hands out one shared client per account, and that dropping an entry
// neither loses the stored account nor breaks a holder.
TEST_F(AcmeAccounts, RegistrySharesOneClientPerAccount) {
    testsupport::TestDatabase db;
    auto pool = db.pool();
    testsupport::Pebble pebble;
    testsupport::ScopedEnv trust("SSL_CERT_FILE", pebble.ca_file().c_str());
    add_pebble_provider(*pool, pebble);
    acme::AcmeClientRegistry registry(pool, kPass);

    EXPECT_EQ(error_of([&] { registry.get_client(kEmail, "ghost", false); }),
              "unknown ACME provider: ghost");
    // restore_client needs a stored row and does not register one, so it fails here although the
    // provider exists.
    EXPECT_EQ(error_of([&] {
                  registry.restore_client({kEmail, "pebble", false});
              }),
              "ACME account ops@example.test:pebble:production is not stored");
    // Failed lookups leave no entry behind that a later call could pick up.
    EXPECT_EQ(registry.size(), 0u);

    // The first call registers and stores the account; the second must find it in the cache.
    auto first = registry.get_client(kEmail, "pebble", false);
    auto second = registry.get_client(kEmail, "pebble", false);
    EXPECT_EQ(first, second);
    // Both ways in share one cache, so restoring an account that is already open returns the same
    // client and the size stays at 1.
    EXPECT_EQ(registry.restore_client({kEmail, "pebble", false}), first);
    EXPECT_EQ(registry.size(), 1u);
    // Another case of the e-mail is another entry (and another account).
    EXPECT_NE(registry.get_client("OPS@example.test", "pebble", false), first);

    registry.evict(kEmail, "pebble", false);
    // The second call finds the entry already gone and must do nothing.
    registry.evict(kEmail, "pebble", false);
    // Eviction clears the cache but not the database, so the row stored by the first call is
    // enough to build a new client.
    auto reopened = registry.restore_client({kEmail, "pebble", false});
    EXPECT_NE(reopened, first);
    // The old holder still finishes its work; both are the same stored account.
    std::lock_guard lock(first->mutex);
    // The evicted client stays alive through the handle still held here. Equal ids with different
    // handles show two clients on one account.
    EXPECT_EQ(first->client.account->id(), reopened->client.account->id());
}

}  // namespace
