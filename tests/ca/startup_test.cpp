/*
 * Opens a CA repeatedly through init_persistent, changing its directory or its database rows
 * between the calls. The directory and the ca_keystore rows both hold the CA, so a lost directory
 * can be rebuilt from the rows, and a start-up that finds neither side whole must refuse. What one
 * open writes is the input of the next, so the order of steps within a test matters. Each test
 * declares its own database and temporary directory, which keeps such state from passing between
 * tests. The last test leaves start-up aside and works on the keystore rows directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "support/errors.hpp"

#include <filesystem>

#include "ca/builtin.hpp"
#include "ca/keystore.hpp"
#include "ca/persistence.hpp"
#include "crypto/keys.hpp"
#include "http/log_capture.hpp"
#include "support.hpp"
#include "support/database.hpp"

using catest::TempDir;
namespace ps = ca::persistence;

using testsupport::error_of;
using testsupport::mode_of;
namespace {

// Used for each open that should succeed, since the key files stay encrypted under the passphrase
// of the first boot.
constexpr const char* kPass = "correct horse battery";

}  // namespace

// Takes one CA through first boot, restart, a refused open and a restore. The PEM texts and the
// root row read after the first boot are the reference for the later opens.
TEST(CaStartup, FirstBootRestartAndRestoreKeepTheSameRoot) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir base;
    const std::string dir = base.path() + "/ca-keys";

    auto first = ca::BuiltinCA::init_persistent(dir, kPass, *pool, "https://ca.internal:8443");
    // The test does not create this directory, so the modes seen here are the ones start-up chose.
    EXPECT_EQ(mode_of(dir), 0700u);
    for (const char* f : {"root_key.pem", "intermediate_key.pem"}) {
        EXPECT_EQ(mode_of(dir + "/" + f), 0600u) << f;
    }
    EXPECT_TRUE(ps::file_exists(dir, "root_cert.pem"));
    EXPECT_TRUE(ps::file_exists(dir, "intermediate_cert.pem"));
    auto root_row = ca::keystore::get_ca_key(*pool, "root");
    auto int_row = ca::keystore::get_ca_key(*pool, "intermediate");
    // Fatal on purpose: the optionals are dereferenced right below.
    ASSERT_TRUE(root_row && int_row);
    EXPECT_EQ(root_row->algo, "ecdsa-p256");
    EXPECT_EQ(root_row->fingerprint, ps::cert_fingerprint(first->root_cert_pem()));
    // Equal times show that first boot wrote the row once and did not update it afterwards.
    EXPECT_EQ(root_row->created_at, root_row->updated_at);
    EXPECT_TRUE(root_row->key_pem.has_value());
    const std::string root_pem = first->root_cert_pem();
    const std::string int_pem = first->intermediate_cert_pem();
    EXPECT_EQ(first->ca_url(), std::optional<std::string>("https://ca.internal:8443"));

    // Restart: loaded from disk, nothing rewritten in the keystore.
    auto second = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    EXPECT_EQ(second->root_cert_pem(), root_pem);
    // Compared with the time read after first boot, so an update that touched the row during the
    // restart would show.
    EXPECT_EQ(ca::keystore::get_ca_key(*pool, "root")->updated_at, root_row->updated_at);

    // Wrong passphrase: refused before anything is written.
    const auto err =
        error_of([&] { ca::BuiltinCA::init_persistent(dir, "wrong", *pool, std::nullopt); });
    // rfind with position 0 is a prefix test: only the start of the message is fixed, and what
    // follows it may vary.
    EXPECT_EQ(err.rfind("failed to decrypt CA key - check KORVANE_CA_KEY_PASSPHRASE", 0), 0u)
        << err;

    // Directory lost: restored from the keystore, same certificates.
    std::filesystem::remove_all(dir);
    // The root row still holds key_pem, so the root key comes back with the certificates and
    // has_root_key() is true.
    auto third = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    EXPECT_EQ(third->root_cert_pem(), root_pem);
    EXPECT_EQ(third->intermediate_cert_pem(), int_pem);
    EXPECT_TRUE(third->has_root_key());
    EXPECT_EQ(mode_of(dir + "/root_key.pem"), 0600u);
    // The previous open restored the files; this one has to read them, which proves that the
    // restored copies are usable.
    auto fourth = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    EXPECT_EQ(fourth->root_cert_pem(), root_pem);
}

// Modes are widened by hand after a normal first boot. The next open must tighten the directory
// and both key files, log each change, and leave the certificate at 0644.
TEST(CaStartup, LooseModesAreNarrowedWithAWarningForEachChange) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir base;
    const std::string dir = base.path() + "/ca-keys";
    ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    ::chmod(dir.c_str(), 0777);
    ::chmod((dir + "/root_key.pem").c_str(), 0666);
    ::chmod((dir + "/intermediate_key.pem").c_str(), 0640);
    ::chmod((dir + "/root_cert.pem").c_str(), 0644);

    // Capture starts after the first boot and the chmod calls, so the text belongs to the open
    // under test.
    httptest::LogCapture logs;
    ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir + "/root_key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir + "/intermediate_key.pem"), 0600u);
    EXPECT_EQ(mode_of(dir + "/root_cert.pem"), 0644u);  // certificates are public
    const std::string text = logs.text();
    // The message carries both modes in octal with a leading zero, so the old value remains
    // visible after the change.
    EXPECT_NE(text.find("Narrowed the mode of the CA directory at start-up path=" + dir +
                        " from=0777 to=0700"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Narrowed the mode of the CA key file at start-up path=" + dir +
                        "/root_key.pem from=0666 to=0600"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("path=" + dir + "/intermediate_key.pem from=0640 to=0600"),
              std::string::npos)
        << text;

    // Already narrow: nothing to say.
    httptest::LogCapture again;
    ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    // Both kinds of message contain this word, so one search covers the directory and the key
    // files.
    EXPECT_EQ(again.text().find("Narrowed"), std::string::npos) << again.text();
}

// Neither side holds a whole CA here: the directory is gone and the keystore has lost its
// intermediate row. Start-up must fail and leave the remains as they are.
TEST(CaStartup, RefusesInsteadOfReplacingAStoredCa) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir base;
    const std::string dir = base.path() + "/ca";
    auto ca = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    // Read before the damage, to compare with the row after the refusal.
    const auto root_fp = ca::keystore::get_ca_key(*pool, "root")->fingerprint;
    // A half-finished backup: only the root row is left.
    pool->autocommit([](pqxx::nontransaction& tx) {
        tx.exec("DELETE FROM ca_keystore WHERE id = 'intermediate'");
    });
    std::filesystem::remove_all(dir);
    const auto err =
        error_of([&] { ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt); });
    EXPECT_NE(err.find("refusing to generate a new CA over the stored one"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Restore the CA key files into " + dir), std::string::npos) << err;
    // The refusal must have no side effects: the root row keeps its fingerprint, and no root key
    // file is written from the partial records.
    EXPECT_EQ(ca::keystore::get_ca_key(*pool, "root")->fingerprint, root_fp);
    EXPECT_FALSE(ps::file_exists(dir, "root_key.pem"));
}

// Walks through the root key's absence and return. Each open brings the keystore in line with the
// directory, which decides what a later restore can bring back.
TEST(CaStartup, CeremonyModeRunsWithoutTheRootKey) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir base;
    const std::string dir = base.path() + "/ca";
    auto made = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    // The manifest beside the root key is refused.
    base.write("ca/ca-manifest.json", "{}");
    // The whole message is compared, including the directory, because it tells the operator what
    // to move.
    EXPECT_EQ(error_of([&] { ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt); }),
              "ca-manifest.json indicates a ceremony was performed, but root_key.pem is still in " +
                  dir +
                  ". Move the root private key to offline storage before starting the Ostrel.");
    // Kept outside the CA directory, so the remove_all calls below do not delete it.
    const std::string offline = base.path() + "/root_key.offline";
    std::filesystem::rename(dir + "/root_key.pem", offline);
    auto ceremony = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    EXPECT_FALSE(ceremony->has_root_key());
    // Opening without the root key also cleared the copy in the keystore. Otherwise the restore
    // below would put the key back online.
    EXPECT_FALSE(ca::keystore::get_ca_key(*pool, "root")->key_pem.has_value());
    // A new intermediate has to be signed by the root, so rotation cannot work in this mode.
    EXPECT_THROW(ceremony->rotate_intermediate(), ca::CaError);
    // From an empty directory the ceremony files come back, the root key does not.
    std::filesystem::remove_all(dir);
    auto restored = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    EXPECT_FALSE(restored->has_root_key());
    EXPECT_TRUE(ps::filesystem_has_ceremony_artifacts(dir));
    EXPECT_EQ(restored->root_cert_pem(), made->root_cert_pem());

    // The root key returns to the directory after the ceremony period: start-up
    // stores it again, so the next restore brings it back as well.
    std::filesystem::remove(dir + "/ca-manifest.json");
    // The manifest had to go first, since a manifest beside the root key is refused, as shown
    // above.
    std::filesystem::copy_file(offline, dir + "/root_key.pem");
    auto returned = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    EXPECT_TRUE(returned->has_root_key());
    // The open with the key present filled key_pem again, which the restore that follows depends
    // on.
    EXPECT_TRUE(ca::keystore::get_ca_key(*pool, "root")->key_pem.has_value());
    std::filesystem::remove_all(dir);
    auto full = ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    EXPECT_TRUE(full->has_root_key());
    EXPECT_TRUE(ps::file_exists(dir, "root_key.pem"));
}

TEST(CaStartup, MismatchedIntermediateKeyIsRefused) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    TempDir base;
    const std::string dir = base.path() + "/ca";
    ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt);
    // The stray key is valid and is written with the right passphrase, so decryption succeeds and
    // only the comparison with the certificate can fail.
    auto stray = catest::p256();
    ps::write_key_file(dir, "intermediate_key.pem", stray.get(), kPass);
    EXPECT_EQ(error_of([&] { ca::BuiltinCA::init_persistent(dir, kPass, *pool, std::nullopt); }),
              "intermediate_key.pem does not match intermediate_cert.pem - CA files corrupted");
}

// Covers two rules of the keystore: an upsert replaces the stored key even with nothing, and
// serials are matched by value while being returned as stored.
TEST(CaKeystore, RowsMirrorWhatWasPassedAndSerialsCompareByNumber) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    ca::keystore::upsert_ca_key(*pool, "x", std::string("KEY"), "CERT", "ecdsa-p256", "FP");
    auto row = ca::keystore::get_ca_key(*pool, "x");
    // Passing no key must erase the earlier one rather than keep it; ceremony mode relies on this.
    // Only created_at survives from the first write.
    ca::keystore::upsert_ca_key(*pool, "x", std::nullopt, "CERT2", "ecdsa-p384", "FP2");
    auto again = ca::keystore::get_ca_key(*pool, "x");
    EXPECT_FALSE(again->key_pem.has_value());
    EXPECT_EQ(again->cert_pem, "CERT2");
    EXPECT_EQ(again->created_at, row->created_at);
    EXPECT_FALSE(ca::keystore::get_ca_key(*pool, "nope").has_value());

    pool->transaction([](pqxx::work& tx) {
        const std::string cmd = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
        ca::keystore::insert_ca_cert_with_command(tx, "0A1B", "CN=x", "PEM",
                                                  "2024-01-01T00:00:00+00:00",
                                                  "2025-01-01T00:00:00+00:00", cmd);
        EXPECT_TRUE(ca::keystore::get_ca_cert_by_serial(tx, "0A1B").has_value());
        // Case is ignored in the search, but the result keeps the stored spelling.
        EXPECT_EQ(ca::keystore::get_ca_cert_by_serial(tx, "0a1b")->serial, "0A1B");
        // Colons and the leading zero byte do not count: 00:0a:1b and 0A1B are both 2587.
        EXPECT_EQ(ca::keystore::get_ca_cert_by_serial(tx, "00:0a:1b")->serial, "0A1B");
        // A1C is 2588, one above the stored serial, so a near match must not be found.
        EXPECT_FALSE(ca::keystore::get_ca_cert_by_serial(tx, "A1C").has_value());
        // A1B lacks the leading zero of the stored 0A1B but is the same number, 2587.
        EXPECT_EQ(ca::keystore::find_ca_cert_by_number(tx, "A1B")->serial, "0A1B");
        EXPECT_EQ(ca::keystore::get_ca_cert_by_command_id(tx, core::CommandId::stored(cmd))->serial,
                  "0A1B");
        // Two rows without a command id must both be accepted, so a missing id does not count as a
        // duplicate. They also share a subject and have empty times.
        ca::keystore::insert_ca_cert_with_command(tx, "FF", "CN=y", "PEM", "", "", std::nullopt);
        ca::keystore::insert_ca_cert_with_command(tx, "FE", "CN=y", "PEM", "", "", std::nullopt);
    });
}
