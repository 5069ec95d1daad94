// The backup settings row, the sealed passphrase, history and pruning.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backup/support.hpp"
#include "core/error.hpp"
#include "db/settings/backup.hpp"
#include "support/database.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace {

namespace backup = db::backup;
using namespace backup_test;

TEST(BackupConfigStore, FreshDatabaseDefaultsAndUpdates) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto& pool = *db.pool();
    auto c = backup::get_config(pool);
    EXPECT_EQ(c.backup_dir, "./backups");
    EXPECT_FALSE(c.schedule_enabled);
    EXPECT_EQ(c.schedule_interval_hours, 24);
    EXPECT_FALSE(c.passphrase_enc);
    EXPECT_FALSE(c.last_backup_at);
    EXPECT_FALSE(c.last_backup_path);
    EXPECT_FALSE(c.last_backup_error);
    EXPECT_FALSE(c.post_backup_hook);
    EXPECT_EQ(c.retention_keep_count, 7);

    const auto sealed = backup::encrypt_passphrase("backup-pw", "ca-pw");
    backup::update_config(pool, "/srv/b", true, 6, 3, sealed, std::string("/bin/true x"));
    c = backup::get_config(pool);
    EXPECT_EQ(c.backup_dir, "/srv/b");
    EXPECT_TRUE(c.schedule_enabled);
    EXPECT_EQ(c.schedule_interval_hours, 6);
    EXPECT_EQ(c.retention_keep_count, 3);
    EXPECT_EQ(c.passphrase_enc, sealed);
    EXPECT_EQ(c.post_backup_hook, "/bin/true x");

    // Without a sealed passphrase the stored one stays.
    backup::update_config(pool, "/srv/c", false, 12, 2, std::nullopt, std::nullopt);
    c = backup::get_config(pool);
    EXPECT_EQ(c.passphrase_enc, sealed);
    EXPECT_EQ(c.backup_dir, "/srv/c");
    EXPECT_FALSE(c.post_backup_hook);

    // The CHECK refuses a keep count of 0 and nothing changes.
    try {
        backup::update_config(pool, "/elsewhere", true, 1, 0, std::nullopt, std::nullopt);
        ADD_FAILURE() << "keep count 0 accepted";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "update_backup_config");
        EXPECT_NE(std::string(e.what()).find("chk_backup_config_keep"), std::string::npos);
    }
    EXPECT_EQ(backup::get_config(pool).backup_dir, "/srv/c");
}

TEST(BackupPassphrase, SealedFormOpensOnlyUnderItsCaPassphrase) {
    const auto sealed = backup::encrypt_passphrase("s3cret", "ca");
    EXPECT_EQ(sealed.size(), 2 * (6 + 28));
    EXPECT_NE(sealed, backup::encrypt_passphrase("s3cret", "ca"));  // fresh nonce
    auto with = [](std::optional<std::string> enc) {
        backup::BackupConfig c;
        c.passphrase_enc = std::move(enc);
        return c;
    };
    EXPECT_EQ(with(sealed).decrypt_passphrase("ca"), "s3cret");
    std::string upper = sealed;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(with(upper).decrypt_passphrase("ca"), "s3cret");

    const std::optional<std::string> absent_cases[] = {
        std::nullopt,
        "zz" + sealed.substr(2),
        sealed.substr(1),
        std::string(54, 'a'),
    };
    for (const auto& enc : absent_cases) EXPECT_FALSE(with(enc).decrypt_passphrase("ca"));
    EXPECT_FALSE(with(sealed).decrypt_passphrase("other-ca"));
}

TEST(BackupHistory, RecordAndPrune) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto& pool = *db.pool();
    const auto dir = scratch_dir();

    backup::record_backup(pool, "", 0, std::string("pg_dump failed: boom"));
    auto c = backup::get_config(pool);
    EXPECT_EQ(c.last_backup_error, "pg_dump failed: boom");
    EXPECT_FALSE(c.last_backup_at);

    // Nine completed backups, oldest first; the last one's file is already gone.
    std::vector<std::string> paths;
    for (int i = 0; i < 9; ++i) {
        paths.push_back(dir + "/korvane_backup_2026010" + std::to_string(i + 1) +
                        "_000000.sql.enc");
        if (i != 0) testsupport::write_file(paths.back(), "x");
        backup::record_backup(pool, paths.back(), 1, std::nullopt);
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE backup_history SET created_at = $1 WHERE file_path = $2",
                           "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000000+00:00",
                           paths.back());
        });
    }
    c = backup::get_config(pool);
    EXPECT_FALSE(c.last_backup_error);
    EXPECT_EQ(c.last_backup_path, paths.back());
    ASSERT_TRUE(c.last_backup_at);

    testsupport::LogCapture log;
    const auto pruned = backup::prune_backups(pool, dir, 7);
    EXPECT_EQ(pruned, (std::vector<std::string>{paths[1], paths[0]}));
    EXPECT_FALSE(std::filesystem::exists(paths[1]));
    EXPECT_TRUE(std::filesystem::exists(paths[2]));
    EXPECT_EQ(log.text().find("could not remove"), std::string::npos);
    const auto left = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec1("SELECT count(*) FROM backup_history")[0].as<long>();
    });
    EXPECT_EQ(left, 8);  // seven completed and the failed one

    // A keep count below one keeps one.
    EXPECT_EQ(backup::prune_backups(pool, dir, 0).size(), 6u);
    EXPECT_TRUE(std::filesystem::exists(paths[8]));
}

// Pruning removes only backup files of the backup folder, and failed
// attempts older than the oldest backup kept go with the backups.
TEST(BackupHistory, PruneTouchesOnlyTheFolderAndAgesFailures) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto& pool = *db.pool();
    const auto dir = scratch_dir();
    const auto elsewhere = scratch_dir("elsewhere");
    struct Row {
        std::string id, path, status, created_at;
    };
    const Row rows[] = {
        {"kept", dir + "/korvane_backup_20260105_000000.sql.enc", "completed", "2026-01-05"},
        {"f-new", "", "failed", "2026-01-04"},
        {"own", dir + "/korvane_backup_20260103_000000.sql.enc", "completed", "2026-01-03"},
        {"f-old", "", "failed", "2026-01-02"},
        {"other-name", dir + "/notes.sql.enc", "completed", "2026-01-01"},
        {"outside", elsewhere + "/korvane_backup_20251231_000000.sql.enc", "completed",
         "2025-12-31"},
        {"nested", dir + "/sub/korvane_backup_20251230_000000.sql.enc", "completed", "2025-12-30"},
        {"own-old", dir + "/korvane_backup_20251229_000000.sql.enc", "completed", "2025-12-29"},
    };
    std::filesystem::create_directory(dir + "/sub");
    for (const auto& r : rows) {
        if (!r.path.empty()) testsupport::write_file(r.path, "x");
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO backup_history (id, file_path, status, created_at) VALUES ($1, $2, "
                "$3, $4 || 'T00:00:00.000000+00:00')",
                r.id, r.path, r.status, r.created_at);
        });
    }
    testsupport::LogCapture log;
    const auto pruned = backup::prune_backups(pool, dir, 2);
    EXPECT_EQ(pruned,
              (std::vector<std::string>{rows[4].path, rows[5].path, rows[6].path, rows[7].path}));
    EXPECT_FALSE(std::filesystem::exists(rows[7].path));
    for (const auto* kept : {&rows[0], &rows[2], &rows[4], &rows[5], &rows[6]})
        EXPECT_TRUE(std::filesystem::exists(kept->path)) << kept->path;
    EXPECT_NE(log.text().find("backup prune left a file outside the backup folder"),
              std::string::npos);
    const auto left = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec1("SELECT string_agg(id, ',' ORDER BY id) FROM backup_history")[0]
            .as<std::string>();
    });
    EXPECT_EQ(left, "f-new,kept,own");
}

}  // namespace
