// The daily retention sweep: what survives each deletion, and the backup
// directory's unregistered files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "backup/support.hpp"
#include "db/settings/backup.hpp"
#include "db/settings/retention.hpp"
#include "backup/retention_scheduler.hpp"
#include "support/database.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace backup_test;
namespace retention = db::retention;

void exec(db::Pool& pool, const std::string& sql) {
    pool.autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
}
long count(db::Pool& pool, const std::string& sql) {
    return pool.autocommit([&](pqxx::nontransaction& tx) { return tx.exec1(sql)[0].as<long>(); });
}

// Sets a file's modification time `days` days back.
void age(const std::string& path, int days) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= days * 86400L;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct RetentionFixture : ::testing::Test {
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        db = std::make_unique<testsupport::TestDatabase>();
        dir = scratch_dir();
        db::backup::update_config(*db->pool(), dir, false, 24, 7, std::nullopt, std::nullopt);
    }
    db::Pool& pool() { return *db->pool(); }
    std::unique_ptr<testsupport::TestDatabase> db;
    std::string dir;
};

TEST_F(RetentionFixture, FirstTickSweepsOnceAndRecordsIt) {
    auto state = std::make_shared<AppState>();
    state->pool = db->pool();
    testsupport::LogCapture log;
    retention_scheduler::tick(*state);
    EXPECT_EQ(
        count(pool(), "SELECT count(*) FROM retention_config WHERE last_sweep_at IS NOT NULL"), 1);
    EXPECT_NE(log.text().find("retention sweep ran; nothing was over both keep-N and age"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(retention::sweep_if_due(pool()));

    try {
        retention::update_config(pool(), 0, 30);
        ADD_FAILURE() << "keep 0 accepted";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "update retention_config singleton");
        EXPECT_NE(std::string(e.what()).find("chk_retention_scans_keep_per_vantage"),
                  std::string::npos);
    }
    retention::update_config(pool(), 5, 10);
    EXPECT_EQ(count(pool(),
                    "SELECT scans_keep_per_vantage * 100 + scans_max_age_days FROM "
                    "retention_config"),
              510);
}

TEST_F(RetentionFixture, AnAgeCapStoredBeyondTheRangeSweepsAsTheLongest) {
    // As an earlier build let it be saved, or a restored dump brings it.
    exec(pool(), "UPDATE retention_config SET scans_max_age_days = 2147483647");
    exec(pool(),
         "INSERT INTO scans (id, target_id, scan_type, scanned_at, hostname, vantage)"
         " SELECT 'o' || g, 't1', 'tls', '1900-01-01T00:00:00.000000+00:00', 'old.example',"
         " 'internal' FROM generate_series(1, 3) g");
    const auto summary = retention::sweep_if_due(pool());
    ASSERT_TRUE(summary) << "the sweep failed";
    EXPECT_EQ(summary->scans_deleted, 0u);  // three, within the keep count
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM retention_config WHERE last_sweep_at IS NULL"),
              0);
    // A hundred years back: the scans of 1900 beyond the keep count go.
    EXPECT_EQ(retention::prune_scans(pool(), 1, 2147483647), 2u);
    EXPECT_EQ(retention::prune_activity(pool(), 1, 2147483647), 0u);
    EXPECT_EQ(retention::prune_acceptance_policies(pool(), 1, 2147483647), 0u);
}

TEST_F(RetentionFixture, ScansKeepTheNewestPerEndpointCertInfoAndLastProbe) {
    // 25 old scans of one host and vantage, s00 oldest. s02 carries cert_info
    // (the only such scan, so it is among the newest 20 carrying it); s01 is
    // an asset's last probe. Fresh scans beyond the keep count stay too.
    std::string values;
    for (int i = 0; i < 25; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "s%02d", i);
        values += std::string(values.empty() ? "" : ",") + "('" + id + "', 't1', 'tls', " +
                  (i == 2 ? "'{}'" : "NULL") + ", to_char(now() - make_interval(days => 100 - " +
                  std::to_string(i) +
                  "), 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00', 'h.example', 'internal')";
    }
    for (int i = 0; i < 3; ++i) {
        values += ",('f" + std::to_string(i) +
                  "', 't1', 'tls', NULL, to_char(now() - make_interval(days => 1), "
                  "'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00', 'fresh.example', 'internal')";
    }
    // NULL host names rank by target id: two targets of one old scan each stay.
    values +=
        ",('n1', 'ta', 'tls', NULL, '2020-01-01T00:00:00.000000+00:00', NULL, 'external')"
        ",('n2', 'tb', 'tls', NULL, '2020-01-01T00:00:00.000000+00:00', NULL, 'external')";
    exec(pool(),
         "INSERT INTO scans (id, target_id, scan_type, cert_info, scanned_at, hostname, "
         "vantage) VALUES " +
             values);
    exec(pool(),
         "INSERT INTO inventory_assets (id, asset_key, hostname, last_probe_scan_id) "
         "VALUES ('a1', 'h.example:443', 'h.example', 's01')");

    EXPECT_EQ(retention::prune_scans(pool(), 20, 30), 3u);
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM scans WHERE id IN ('s00', 's03', 's04')"), 0);
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM scans WHERE id IN ('s01', 's02', 'n1', 'n2')"),
              4);
    EXPECT_EQ(retention::prune_scans(pool(), 1, 30), 20u - 1u);  // s06..s24 but the newest
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM scans WHERE hostname = 'fresh.example'"), 3);
}

TEST_F(RetentionFixture, ActivityAndPolicyVersions) {
    exec(pool(),
         "INSERT INTO activity_events (id, timestamp, severity, category, message) "
         "SELECT 'e' || g, now() - make_interval(days => CASE WHEN g <= 600 THEN 60 "
         "ELSE 0 END) - make_interval(secs => g), 'info', 'system', 'm' "
         "FROM generate_series(1, 1500) g");
    EXPECT_EQ(retention::prune_activity(pool(), retention::kActivityKeep, 30), 500u);
    // Ranked newest first, the old events e1..e100 are still within 1000.
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM activity_events WHERE id IN ('e1', 'e100')"), 2);
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM activity_events WHERE id IN ('e101', 'e600')"),
              0);

    exec(pool(),
         "INSERT INTO acceptance_policies (tenant_id, fleet_scope, version, payload, signature, "
         "signing_key_id, generated_at) SELECT t, 'default', g, '{}', '\\x00', 'k', "
         "'2020-01-01T00:00:00.000000+00:00' FROM generate_series(1, 250) g, "
         "(VALUES ('default'), ('other')) v(t) WHERE t = 'default' OR g <= 10");
    EXPECT_EQ(retention::prune_acceptance_policies(pool(), retention::kPoliciesKeep, 30), 50u);
    EXPECT_EQ(count(pool(),
                    "SELECT min(version) FROM acceptance_policies WHERE tenant_id = "
                    "'default'"),
              51);
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM acceptance_policies WHERE tenant_id = 'other'"),
              10);
}

TEST_F(RetentionFixture, UnregisteredBackupFilesAgeOutSparingTheNewest) {
    const auto file = [&](const std::string& name, int days) {
        const auto p = dir + "/" + name;
        testsupport::write_file(p, "x");
        age(p, days);
        return p;
    };
    const auto oldest = file("korvane_backup_20200101_000000.sql.enc", 90),
               older = file("predeploy-20200102_000000.sql.enc", 80),
               newest = file("korvane_backup_20200103_000000.sql.enc", 70),
               registered = file("korvane_backup_20200104_000000.sql.enc", 100),
               young = file("korvane_backup_20200105_000000.sql.enc", 1),
               plain = file("dump.sql", 100), by_hand = file("sealed-by-hand.sql.enc", 100),
               stale = file("korvane_backup_20200106_000000.sql.enc.partial", 2),
               running = file("korvane_backup_20200107_000000.sql.enc.partial", 0);
    // The young file is the newest candidate: every old one goes.
    fs::create_directory(dir + "/korvane_backup_20200108_000000.sql.enc");
    fs::create_symlink(oldest, dir + "/korvane_backup_20200109_000000.sql.enc");
    db::backup::record_backup(pool(), registered, 1, std::nullopt);

    testsupport::LogCapture log;
    auto removed = db::backup::sweep_unregistered_backups(pool(), dir, 30);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{oldest, newest, older}));
    for (const auto& kept : {registered, young, plain, by_hand, running})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_NE(log.text().find("removed stale partial backup files of interrupted runs"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("backup directory holds files that are not the maintained "
                              "encrypted format; not touched - encrypt or remove them"),
              std::string::npos);
    EXPECT_NE(log.text().find(plain), std::string::npos);
    EXPECT_EQ(log.text().find(running), std::string::npos);
    EXPECT_EQ(log.text().find(by_hand), std::string::npos);

    // Without the young file, the newest old one is spared.
    fs::remove(young);
    file("korvane_backup_20200110_000000.sql.enc", 60);
    file("korvane_backup_20200111_000000.sql.enc", 50);
    removed = db::backup::sweep_unregistered_backups(pool(), dir, 30);
    EXPECT_EQ(removed, std::vector<std::string>{dir + "/korvane_backup_20200110_000000.sql.enc"});

    EXPECT_TRUE(db::backup::sweep_unregistered_backups(pool(), dir + "/missing", 30).empty());
}

}  // namespace
