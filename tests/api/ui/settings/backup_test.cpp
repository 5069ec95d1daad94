// Backup, restore, backup configuration and scan retention from the
// Settings page, with Debian's pg_dump, gzip and psql against the test
// database.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "api/ui/settings/fixture.hpp"
#include "core/encoding.hpp"
#include "core/process.hpp"
#include "db/settings/backup.hpp"

using namespace settingstest;
namespace fs = std::filesystem;

namespace {

// Gives each test a directory named after its test database for the backups and hand-made files,
// and removes it afterwards. state_->database_url has to be set as well, because the backup tools
// run as separate processes and need a URL to connect with.
class BackupSettings : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check the lines
        // below would go on to use a database that may not be there.
        if (IsSkipped()) return;
        dir_ = fs::temp_directory_path() / ("settings-backup-" + tdb_->name());
        fs::create_directories(dir_);
        state_->database_url = tdb_->url();
    }
    void TearDown() override {
        std::error_code ec;
        // dir_ is still empty when SetUp stopped at the skip. The error_code overload keeps a
        // failed removal from throwing out of the tear-down.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    // The default passphrase has outer spaces on purpose: it is stored trimmed, as "backup pass",
    // which is the form backup_of encrypts with. Changing one of the two means changing the other.
    void configure(const std::optional<std::string>& passphrase = " backup pass ") {
        run(sa::SaveBackupConfig{dir_.string(), false, 24, 7, passphrase});
    }
    // An encrypted backup holding `sql`, as the restore reads one.
    std::string backup_of(const std::string& sql) {
        const auto plain = dir_ / "hand.sql";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // gzip reads it. A named stream would still be open at that point.
        std::ofstream(plain) << sql;
        // -k keeps the plain file, and -f lets a later call overwrite the .gz of an earlier one,
        // since both names are fixed. The envelope gets a fresh UUID in its name instead, so
        // earlier backups stay as they were.
        const auto gz = core::run_process({"gzip", "-k", "-f", plain.string()});
        EXPECT_TRUE(gz.succeeded()) << gz.err;
        const auto out = (dir_ / ("hand-" + core::new_uuid_v4() + ".sql.enc")).string();
        db::backup::encrypt_gzip_file_to_envelope(plain.string() + ".gz", out, "backup pass");
        return out;
    }

    fs::path dir_;
};

TEST_F(BackupSettings, ConfigurationRules) {
    // Interval and retention are both 0 here, and the retention is reported. The next call sets it
    // to 1, the least allowed, to reach the interval rule.
    EXPECT_EQ(refusal(sa::SaveBackupConfig{"x", true, 0, 0, std::nullopt}),
              (Refusal{400, "Retention must keep at least one backup"}));
    EXPECT_EQ(refusal(sa::SaveBackupConfig{"x", true, 0, 1, std::nullopt}),
              (Refusal{400, "The backup interval must be at least one hour"}));
    EXPECT_EQ(refusal(sa::BackupNow{}), (Refusal{409, "No backup passphrase is configured"}));
    configure();
    const auto sealed = value("SELECT passphrase_enc FROM backup_config WHERE id = 1");
    EXPECT_FALSE(sealed.empty());
    configure("   ");  // blank keeps the stored one
    EXPECT_EQ(value("SELECT passphrase_enc FROM backup_config WHERE id = 1"), sealed);
    EXPECT_EQ(db::backup::get_config(*pool_).decrypt_passphrase(state_->ca_passphrase),
              "backup pass");
    // The target is the backup directory. Both configure calls count, including the one with the
    // blank passphrase; the refused saves named "x" and would not match this filter.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'backup_config_changed'"
                    " AND target_id = '" +
                    dir_.string() + "'"),
              2);

    // Both values are out of range and the number of scans is reported first; the next call has a
    // valid number and reaches the age rule.
    EXPECT_EQ(refusal(sa::SaveRetentionConfig{0, 0}),
              (Refusal{400, "Retention must keep at least one scan per hostname per vantage"}));
    EXPECT_EQ(refusal(sa::SaveRetentionConfig{5, 0}),
              (Refusal{400, "The retention age cap must be at least one day"}));
    // An age cap the sweep cannot turn into a cut-off is refused with the range.
    for (const std::int32_t days : {36501, 2147483647})
        EXPECT_EQ(refusal(sa::SaveRetentionConfig{5, days}),
                  (Refusal{400, "The retention age cap must be between 1 and 36500 days"}))
            << days;
    // Still the value from before, so none of the refused saves changed the row.
    EXPECT_EQ(value("SELECT scans_max_age_days FROM retention_config"), "30");
    // 36500 is the largest age accepted; 36501 was refused above.
    run(sa::SaveRetentionConfig{5, 36500});
    EXPECT_EQ(value("SELECT scans_max_age_days FROM retention_config"), "36500");
    run(sa::SaveRetentionConfig{5, 14});
    // Sorted by the text, not by time: "14" comes before "36500" because '1' sorts before '3',
    // although 36500 was saved first. Only the two accepted saves have rows.
    EXPECT_EQ(value("SELECT string_agg(detail, ',' ORDER BY detail) FROM audit_log"
                    " WHERE event_type = 'settings_retention_saved'"),
              "keep=5 max_age_days=14,keep=5 max_age_days=36500");
    EXPECT_EQ(value("SELECT scans_keep_per_vantage || '/' || scans_max_age_days FROM"
                    " retention_config"),
              "5/14");
}

TEST_F(BackupSettings, BackupThenRestoreRoundTrips) {
    configure();
    // The word has to match exactly, so lower case, a trailing space and an empty entry are all
    // refused. The path does not exist, and the answer is still about the confirmation, which
    // shows that it is checked before the file. Such a refusal is not recorded as an attempt
    // either.
    for (const auto& confirmation : {"restore", "RESTORE ", ""})
        EXPECT_EQ(refusal(sa::RestoreBackup{"/nowhere", confirmation}),
                  (Refusal{400, "Type RESTORE to confirm"}));
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type ="
                    " 'backup_restore_attempted'"),
              0);

    exec(
        "INSERT INTO acme_domain_allowlist (domain, created_at) VALUES ('kept.example.com',"
        " canonical_now())");
    run(sa::BackupNow{});
    // The path is taken from the history row, as the backup chooses its own file name.
    const auto path = value("SELECT file_path FROM backup_history WHERE status = 'completed'");
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(value("SELECT target_id FROM audit_log WHERE event_type = 'backup_created'"), path);

    // What happens after the backup is undone by the restore...
    exec(
        "INSERT INTO acme_domain_allowlist (domain, created_at) VALUES ('later.example.com',"
        " canonical_now())");
    run(sa::RestoreBackup{path, "RESTORE"});
    EXPECT_EQ(value("SELECT string_agg(domain, ',') FROM acme_domain_allowlist"),
              "kept.example.com");
    // ...but the restore itself stays on record.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'backup_restore_attempted'"
                    " AND target_id = '" +
                    path + "' AND actor = 'user:op'"),
              1);
}

// A backup an earlier build took keeps a certificate's fingerprint as the
// agent spelt it: restored, its identities take the one form, as the
// migration gave the live ones.
TEST_F(BackupSettings, ARestoreOfAnEarlierBackupFoldsItsFingerprintSpellings) {
    configure();
    const std::string fold = "231_fingerprints_one_form.sql";
    // Read before the row is deleted, because the same checksum is needed further down to put the
    // row back.
    const auto checksum = value("SELECT checksum FROM schema_migrations WHERE name = $1", fold);
    ASSERT_FALSE(checksum.empty());
    const std::string upper = "sha256:" + std::string(64, 'D');
    exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
        " subject, issuer, not_before, not_after) VALUES ($1, $1, $1, '0D', 'old.example',"
        " 'Old CA', '2026-01-01T00:00:00.000000+00:00', '2027-01-01T00:00:00.000000+00:00')",
        upper);
    // The observation points at the identity by its key, so the fold has to change both tables
    // alike. Folding only the identities would leave this row pointing at a key that is gone.
    exec(
        "INSERT INTO certificate_observations (id, source, discovered_at, identity_key) VALUES"
        " ('obs-old', 'agent_scan', '2026-01-02T00:00:00.000000+00:00', $1)",
        upper);
    // With the migration's row gone, the dump looks like one taken before that migration ran. The
    // row goes back right after the backup, so the live database counts as migrated and only the
    // dump does not.
    exec("DELETE FROM schema_migrations WHERE name = $1", fold);
    run(sa::BackupNow{});
    exec("INSERT INTO schema_migrations (name, checksum) VALUES ($1, $2)", fold, checksum);
    const auto path = value("SELECT file_path FROM backup_history WHERE status = 'completed'");

    // The restore brings back a schema_migrations without the fold, so the migration is pending
    // again and has to run on the restored rows. The lower-case keys show its effect, and the
    // single row at the end shows that it was recorded once.
    run(sa::RestoreBackup{path, "RESTORE"});
    EXPECT_EQ(value("SELECT string_agg(identity_key, ',') FROM cert_identities"),
              "sha256:" + std::string(64, 'd'));
    EXPECT_EQ(value("SELECT identity_key FROM certificate_observations WHERE id = 'obs-old'"),
              "sha256:" + std::string(64, 'd'));
    EXPECT_EQ(value("SELECT count(*) FROM schema_migrations WHERE name = $1", fold), "1");
}

TEST_F(BackupSettings, AFailedRestoreChangesNothing) {
    configure();
    exec(
        "INSERT INTO acme_domain_allowlist (domain, created_at) VALUES ('kept.example.com',"
        " canonical_now())");
    // The script deletes a row and creates a table before its failing division. A restore that was
    // applied in part would therefore show in the allowlist or as restore_half.
    const auto broken = backup_of(
        "-- PostgreSQL database dump\n"
        "DELETE FROM acme_domain_allowlist;\n"
        "CREATE TABLE restore_half (x int);\n"
        "SELECT 1/0;\n");
    EXPECT_EQ(refusal(sa::RestoreBackup{broken, "RESTORE"}),
              (Refusal{400,
                       "Restore failed; the Ostrel is unchanged: the backup holds a statement a "
                       "database dump does not"}));
    EXPECT_EQ(value("SELECT string_agg(domain, ',') FROM acme_domain_allowlist"),
              "kept.example.com");
    // to_regclass gives NULL for a table that does not exist, where naming the table directly
    // would raise an error.
    EXPECT_EQ(value("SELECT to_regclass('restore_half') IS NULL"), "t");

    // Not a backup at all: refused the same way, the attempt recorded.
    std::ofstream(dir_ / "junk.sql.enc") << "not an envelope";
    EXPECT_EQ(refusal(sa::RestoreBackup{(dir_ / "junk.sql.enc").string(), "RESTORE"}),
              (Refusal{400,
                       "Restore failed; the Ostrel is unchanged: decryption failed: not a Korvane "
                       "backup envelope: file too short"}));
    // One attempt for each of the two failed restores: the record stays although the restore
    // itself changed nothing.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type ="
                    " 'backup_restore_attempted'"),
              2);
}

}  // namespace
