// Restoring a backup through the Settings page of the real binary: the
// server answers right after it, the file runs as SQL only, and what was
// written since the dump (history, audit rows, revocations) stays.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/admin/e2e/harness.hpp"
#include "db/settings/backup.hpp"
#include "support/files.hpp"
#include "support/spawn.hpp"

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBackupPass = "restore e2e backup passphrase";
constexpr const char* kOk = R"({"status":"ok"})";

class SettingsRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no database";
        work_ = fs::temp_directory_path() /
                ("settings-restore-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(work_ / "tmp");
        fs::create_directories(work_ / "home");
        // psql must never read the server user's own start-up file.
        std::ofstream(work_ / "home" / ".psqlrc") << "\\! touch " << marker("psqlrc") << "\n";
        std::ofstream(work_ / "installation.toml") << "[mcp]\nenabled = true\n";
        server_ = std::make_unique<admin_e2e::AdminServer>(std::map<std::string, std::string>{
            {"APP_SECRET", "settings restore secret"},
            {"HOME", (work_ / "home").string()},
            {"KORVANE_INSTALLATION_FILE", (work_ / "installation.toml").string()},
            {"TMPDIR", (work_ / "tmp").string()}});
        root_ = server_->user_cookie("root", "super_admin");
        const auto saved = action({{"action", "save_backup_config"},
                                   {"backup_dir", backups()},
                                   {"schedule_enabled", false},
                                   {"schedule_interval_hours", 24},
                                   {"retention_keep_count", 7},
                                   {"passphrase", kBackupPass}});
        ASSERT_EQ(saved.body, kOk);
    }
    void TearDown() override {
        server_.reset();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    std::string marker(const std::string& name) const { return (work_ / name).string(); }
    std::string backups() const { return (work_ / "backups").string(); }
    testsupport::HttpResult action(const json& body) {
        return server_->send("POST", "/api/ui/settings/action", body.dump(), root_);
    }
    std::int64_t count(const std::string& sql, const std::string& p = {}) {
        return server_->count(sql, p);
    }
    void exec(const std::string& sql) {
        server_->db().pool()->autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
    }
    // A backup taken through the page; its file.
    std::string backup_now() {
        const auto r = action({{"action", "backup_now"}});
        EXPECT_EQ(r.body, kOk);
        return server_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
            return tx.exec("SELECT last_backup_path FROM backup_config")[0][0].as<std::string>();
        });
    }
    testsupport::HttpResult restore(const std::string& path) {
        return action({{"action", "restore_backup"}, {"path", path}, {"confirmation", "RESTORE"}});
    }
    // `sql` gzipped and sealed with the backup passphrase.
    std::string sealed_script(const std::string& name, const std::string& sql) {
        const auto plain = (work_ / name).string();
        testsupport::write_file(plain, sql);
        const auto z = testsupport::run_captured({"gzip", "-n", plain});
        EXPECT_EQ(z.code, 0) << z.out;
        const auto out = plain + ".sql.enc";
        db::backup::encrypt_gzip_file_to_envelope(plain + ".gz", out, kBackupPass);
        return out;
    }

    fs::path work_;
    std::unique_ptr<admin_e2e::AdminServer> server_;
    std::string root_;
};

// The routes that read through statements prepared on pooled connections.
TEST_F(SettingsRestore, EveryRouteAnswersRightAfterARestore) {
    const auto fleet_id =
        server_->db()
            .pool()
            ->autocommit([](pqxx::nontransaction& tx) {
                return tx.exec(
                    "INSERT INTO hostname_records (id, hostname, fleet_state) VALUES "
                    "(gen_random_uuid()::text, 'restored.example.test', 'fleet_managed') "
                    "RETURNING id");
            })[0][0]
            .as<std::string>();
    const auto minted = testsupport::run_ostrel(
        {"mcp-token", "--label", "restore", "--scope", "read"}, server_->env(), 60s);
    ASSERT_EQ(minted.exit_code, 0) << minted.out;
    auto end = minted.out.find_last_not_of('\n');
    const auto token =
        minted.out.substr(minted.out.rfind('\n', end) + 1, end - minted.out.rfind('\n', end));

    auto routes_answer = [&](const std::string& when) {
        SCOPED_TRACE(when);
        for (const std::string& path : std::vector<std::string>{
                 "/api/ui/veskos", "/api/ui/manage/options", "/api/ui/policy",
                 "/api/ui/manage/" + fleet_id, "/api/ui/manage/" + fleet_id + "/findings"}) {
            const auto r = server_->get(path, root_);
            EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        }
        testsupport::HttpOptions o;
        o.headers = {"Authorization: Bearer " + token, "Content-Type: application/json",
                     "Accept: application/json, text/event-stream"};
        const auto mcp = testsupport::http_request(
            "POST", "http://127.0.0.1:" + server_->env().at("KORVANE_UI_PORT") + "/mcp",
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_veskos",)"
            R"("arguments":{}}})",
            o);
        ASSERT_EQ(mcp.status, 200) << mcp.body;
        const auto data = mcp.body.find("data: ");
        ASSERT_NE(data, std::string::npos) << mcp.body;
        const auto answer = json::parse(mcp.body.substr(data + 6));
        EXPECT_EQ(answer["result"]["isError"], false) << mcp.body;
        EXPECT_EQ(answer["result"]["structuredContent"]["total"], 0) << mcp.body;
    };
    routes_answer("before the restore");
    const auto file = backup_now();
    ASSERT_EQ(restore(file).body, kOk) << server_->output();
    routes_answer("after the restore");
    EXPECT_EQ(server_->output().find("cached plan must not change result type"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker("psqlrc")));
}

TEST_F(SettingsRestore, ABackslashCommandInTheFileFailsTheRestoreAndChangesNothing) {
    exec(
        "INSERT INTO hostname_records (id, hostname, fleet_state) VALUES "
        "('h-kept', 'kept.example.test', 'fleet_managed')");
    const auto shell = marker("shell-ran");
    // Statements first, then a shell escape, each wrapped in a key pair of
    // the file's own, as a dump would wrap it.
    const std::string cases[] = {
        "--\n-- PostgreSQL database dump\n--\nDELETE FROM hostname_records;\n\\! touch " + shell +
            "\nSELECT 1;\n",
        "-- PostgreSQL database dump\n\\restrict abc\nDELETE FROM hostname_records;\n"
        "\\unrestrict abc\n\\! touch " +
            shell + "\n",
        "-- PostgreSQL database dump\n\\restrict abc\nDELETE FROM hostname_records;\n"
        "\\! touch " +
            shell + "\n\\unrestrict abc\n",
        "-- PostgreSQL database dump\nDELETE FROM hostname_records;\n"
        "\\setenv PAGER 'touch " +
            shell + "'\n\\o |touch " + shell + "\nSELECT 1;\n",
    };
    int i = 0;
    for (const auto& sql : cases) {
        SCOPED_TRACE(sql);
        const auto r = restore(sealed_script("hostile" + std::to_string(i++), sql));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(json::parse(r.body)["error"], "Restore failed; the Ostrel is unchanged");
        EXPECT_FALSE(fs::exists(shell));
        EXPECT_EQ(count("SELECT count(*) FROM hostname_records WHERE id = 'h-kept'"), 1);
    }
    EXPECT_THAT(server_->output(), HasSubstr("backslash commands are restricted"));
    EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
}

TEST_F(SettingsRestore, WhatWasWrittenSinceTheDumpIsKept) {
    // A certificate of the built-in CA, revoked only after the dump.
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after) VALUES "
        "('c-old', '0a1b', 'CN=old', 'pem', '2026-01-01T00:00:00.000000+00:00', "
        "'2036-01-01T00:00:00.000000+00:00')");
    const auto older = backup_now();
    exec(
        "INSERT INTO audit_log (id, event_type, actor, created_at) VALUES "
        "('since-dump', 'probe_event', 'test', '2026-06-01T00:00:00.000000+00:00')");
    exec(
        "UPDATE ca_certs SET revoked = 1, revoked_at = '2026-06-01T00:00:00.000000+00:00', "
        "revoke_reason = 'key_compromise' WHERE id = 'c-old'");
    exec(
        "INSERT INTO ca_revocations (id, cert_serial, reason, revoked_at) VALUES "
        "('r-old', '0a1b', 'key_compromise', '2026-06-01T00:00:00.000000+00:00')");
    // Issued and revoked since the dump.
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after, revoked, "
        "revoked_at, revoke_reason) VALUES ('c-new', '0c2d', 'CN=new', 'pem', "
        "'2026-06-01T00:00:00.000000+00:00', '2036-06-01T00:00:00.000000+00:00', 1, "
        "'2026-06-02T00:00:00.000000+00:00', 'superseded')");
    exec(
        "INSERT INTO ca_revocations (id, cert_serial, reason, revoked_at) VALUES "
        "('r-new', '0c2d', 'superseded', '2026-06-02T00:00:00.000000+00:00')");
    std::this_thread::sleep_for(1100ms);  // a name of its own
    const auto newer = backup_now();
    // A scheduled backup file the history never knew (from another server).
    const auto found = backups() + "/korvane_backup_20260301_120000.sql.enc";
    fs::copy_file(older, found);
    const auto last = server_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT last_backup_at FROM backup_config")[0][0].as<std::string>();
    });

    ASSERT_EQ(restore(older).body, kOk) << server_->output();
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE id = 'since-dump'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = "
                    "'backup_restore_attempted' AND target_id = $1",
                    older),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM ca_certs WHERE revoked = 1 AND id IN ('c-old', "
                    "'c-new')"),
              2);
    EXPECT_EQ(count("SELECT count(*) FROM ca_certs WHERE id = 'c-old' AND revoke_reason = "
                    "'key_compromise' AND revoked_at IS NOT NULL"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM ca_revocations WHERE id IN ('r-old', 'r-new')"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM backup_history WHERE status = 'completed' AND "
                    "file_path IN ($1, '" +
                        older + "')",
                    newer),
              2);
    EXPECT_EQ(count("SELECT count(*) FROM backup_history WHERE file_path = $1 AND created_at = "
                    "'2026-03-01T12:00:00.000000+00:00' AND file_size_bytes > 0",
                    found),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM backup_config WHERE last_backup_at = $1", last), 1);
    EXPECT_EQ(count("SELECT count(*) FROM backup_config WHERE last_backup_path = $1", newer), 1);

    // Retention removes only backup files of the backup folder: a history
    // row naming another path loses its row, never the file.
    const auto outside = marker("korvane_backup_20200101_000000.sql.enc");
    testsupport::write_file(outside, "not ours to remove");
    exec(
        "INSERT INTO backup_history (id, file_path, file_size_bytes, status, created_at) VALUES "
        "('h-outside', '" +
        outside + "', 18, 'completed', '2020-01-01T00:00:00.000000+00:00')");
    ASSERT_EQ(action({{"action", "save_backup_config"},
                      {"backup_dir", backups()},
                      {"schedule_enabled", false},
                      {"schedule_interval_hours", 24},
                      {"retention_keep_count", 2}})
                  .body,
              kOk);
    std::this_thread::sleep_for(1100ms);
    const auto newest = backup_now();
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(count("SELECT count(*) FROM backup_history WHERE id = 'h-outside'"), 0);
    EXPECT_FALSE(fs::exists(found));  // the oldest of the folder's own went
    EXPECT_TRUE(fs::exists(newest));
    EXPECT_THAT(server_->output(), HasSubstr("backup prune left a file outside the backup folder"));
}

}  // namespace
