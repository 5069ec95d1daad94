// Restoring a backup through the Settings page of the real binary: the
// server answers right after it, the file gives rows and never code, and
// what was written since the dump (history, audit rows, revocations, the
// feed, the CA's keys) stays.
#include <gmock/gmock.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/admin/e2e/harness.hpp"
#include "db/settings/backup.hpp"
#include "support/agent_simulator.hpp"
#include "support/files.hpp"
#include "support/nats_server.hpp"
#include "support/spawn.hpp"

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The server is configured with this passphrase in start_server, and sealed_script, doctored and
// edited use it to open and seal files. Were the two to differ, a changed file would be refused
// for its seal and its contents would go untested.
constexpr const char* kBackupPass = "restore e2e backup passphrase";
// Compared with the whole body, so an answer that also carries accounts_left_out, accounts_taken
// or commands_closed does not match. A test that expects kOk from a restore thereby also checks
// that the restore had nothing of that kind to report.
constexpr const char* kOk = R"({"status":"ok"})";

// Gives each test its own folder and its own server. The usual path is backup_now for a sealed
// file, edited or doctored to change and reseal it, restore to send it back as root, then count
// and scalar to read the database directly. Rows a test writes between the backup and the restore
// are missing from the file, which is how the tests tell kept data from restored data.
class SettingsRestore : public ::testing::Test {
  protected:
    // Without a database the skip returns before any server exists. TearDown still runs then and
    // resets a null pointer, which does nothing.
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no database";
        // The process id and the test name keep apart test processes that run at the same time and
        // the tests of one run.
        work_ = fs::temp_directory_path() /
                ("settings-restore-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Both folders must exist before the server starts, since it gets them as TMPDIR and HOME.
        // Tests later look into tmp to see what a restore left there.
        fs::create_directories(work_ / "tmp");
        fs::create_directories(work_ / "home");
        // psql must never read the server user's own start-up file.
        std::ofstream(work_ / "home" / ".psqlrc") << "\\! touch " << marker("psqlrc") << "\n";
        // The tests that call /mcp with a bearer token need this switch; the file's path reaches
        // the server through the environment.
        std::ofstream(work_ / "installation.toml") << "[mcp]\nenabled = true\n";
        start_server({});
    }
    // The server on a database of its own, root signed in, backups set up.
    void start_server(const std::map<std::string, std::string>& extra) {
        std::map<std::string, std::string> env{
            {"APP_SECRET", "settings restore secret"},
            {"HOME", (work_ / "home").string()},
            {"KORVANE_INSTALLATION_FILE", (work_ / "installation.toml").string()},
            {"TMPDIR", (work_ / "tmp").string()}};
        // Applied after the defaults, so a key given in extra replaces the default of the same
        // name.
        for (const auto& [k, v] : extra) env[k] = v;
        // Stops the old server before the new one is built. The assignment alone would construct
        // the second while the first was still running, because the right-hand side is evaluated
        // before the old pointer is released.
        server_.reset();
        server_ = std::make_unique<admin_e2e::AdminServer>(env);
        // Taken anew on each call: the new server has a database of its own, so a cookie from the
        // server before it would not be known there.
        root_ = server_->user_cookie("root", "super_admin");
        // The schedule is off, so the files and history rows a test counts come from the backups
        // it asked for. Keeping seven leaves room for what a test takes until one of them lowers
        // the number.
        const auto saved = action({{"action", "save_backup_config"},
                                   {"backup_dir", backups()},
                                   {"schedule_enabled", false},
                                   {"schedule_interval_hours", 24},
                                   {"retention_keep_count", 7},
                                   {"passphrase", kBackupPass}});
        // A failed ASSERT returns from this function and not from its caller. A test that calls
        // start_server itself therefore has to look at HasFatalFailure before it goes on.
        ASSERT_EQ(saved.body, kOk);
    }
    // The server stops first because it works inside the folder that is removed next. The
    // error_code form of remove_all keeps a leftover file from throwing out of the teardown.
    void TearDown() override {
        server_.reset();
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    // A path directly under the test's folder. Tests mostly put it into a command that would
    // create the file, then check that it does not exist: a missing file means the command did not
    // run.
    std::string marker(const std::string& name) const { return (work_ / name).string(); }
    std::string backups() const { return (work_ / "backups").string(); }
    // Sends as root. Tests about other users call server_->send with that user's cookie instead.
    testsupport::HttpResult action(const json& body) {
        return server_->send("POST", "/api/ui/settings/action", body.dump(), root_);
    }
    // The value p fills $1 in queries that have one. There is a single such value, so queries that
    // compare two paths or names build the second into the text.
    std::int64_t count(const std::string& sql, const std::string& p = {}) {
        return server_->count(sql, p);
    }
    // Goes to the database past the server's API, so a test can set up states that no request
    // would produce. Outside a transaction block each statement takes effect at once, and the
    // server sees it on its next read.
    void exec(const std::string& sql) {
        server_->db().pool()->autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
    }
    // A backup taken through the page; its file.
    std::string backup_now() {
        const auto r = action({{"action", "backup_now"}});
        EXPECT_EQ(r.body, kOk);
        // The answer carries just a status, so the path is read from the row the backup updates.
        // This relies on the backup being finished by the time the action answers.
        return server_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
            return tx.exec("SELECT last_backup_path FROM backup_config")[0][0].as<std::string>();
        });
    }
    // Sends the confirmation word and nothing else. Tests that need accept_raised_operator or
    // accept_other_installation build the body themselves.
    testsupport::HttpResult restore(const std::string& path) {
        return action({{"action", "restore_backup"}, {"path", path}, {"confirmation", "RESTORE"}});
    }
    // `sql` gzipped and sealed with the backup passphrase.
    std::string sealed_script(const std::string& name, const std::string& sql) {
        const auto plain = (work_ / name).string();
        testsupport::write_file(plain, sql);
        // gzip replaces the plain file with one ending in .gz, so the name hostile0 goes from
        // hostile0 to hostile0.gz to hostile0.sql.enc. It does not overwrite an existing .gz
        // without being forced, so a name must be used once per test; the loops append a number
        // for that reason.
        const auto z = testsupport::run_captured({"gzip", "-n", plain});
        EXPECT_EQ(z.code, 0) << z.out;
        const auto out = plain + ".sql.enc";
        db::backup::encrypt_gzip_file_to_envelope(plain + ".gz", out, kBackupPass);
        return out;
    }

    // A backup the page took, with `sql` added where its dump ends.
    std::string doctored(const std::string& backup, const std::string& name,
                         const std::string& sql) {
        // The .orig part keeps this file apart from the .gz that sealed_script makes later from
        // the same name.
        const auto gz = (work_ / (name + ".orig.gz")).string();
        db::backup::decrypt_envelope_to_gzip_file(backup, gz, kBackupPass);
        auto dump = testsupport::run_captured({"gzip", "-d", "-c", gz}).out;
        // A dump that opens with a restrict line closes with an unrestrict line. The text goes in
        // just before the last one, so that it counts as part of the dump; a dump without such a
        // line gets it at the very end. The added newline keeps the closing line at the start of a
        // line of its own.
        const auto end = dump.rfind("\\unrestrict ");
        dump.insert(end == std::string::npos ? dump.size() : end, sql + "\n");
        return sealed_script(name, dump);
    }
    // A backup the page took, its dump changed by `edit`.
    std::string edited(const std::string& backup, const std::string& name,
                       const std::function<void(std::string&)>& edit) {
        const auto gz = (work_ / (name + ".orig.gz")).string();
        db::backup::decrypt_envelope_to_gzip_file(backup, gz, kBackupPass);
        auto dump = testsupport::run_captured({"gzip", "-d", "-c", gz}).out;
        // The callback changes the text in place. An ASSERT that fails inside it leaves the
        // callback alone, and the dump is still sealed as it stands then, with the failure
        // recorded for the test.
        edit(dump);
        return sealed_script(name, dump);
    }
    // The rows of a dump's COPY block, by column; "\N" is NULL.
    using Row = std::map<std::string, std::string>;
    // The rows are the half-open range from rows_begin to rows_end, and columns keeps the order of
    // the COPY header. The offsets belong to the text they were found in and go stale with the
    // first change before or inside the block.
    struct Block {
        std::size_t rows_begin = 0, rows_end = 0;
        std::vector<std::string> columns;
    };
    static Block block(const std::string& dump, const std::string& table) {
        Block b;
        // The leading newline ties the match to the start of a line, and the space and bracket
        // after the name end it, so asking for users cannot land on a longer table name that
        // begins the same way.
        const auto head = dump.find("\nCOPY public." + table + " (");
        EXPECT_NE(head, std::string::npos) << table;
        const auto open = dump.find('(', head), close = dump.find(')', open);
        std::stringstream cols(dump.substr(open + 1, close - open - 1));
        // Splits the header at its commas and drops the leading space: "id, username, role" gives
        // the three names id, username and role.
        for (std::string c; std::getline(cols, c, ',');)
            b.columns.push_back(c.substr(c.find_first_not_of(' ')));
        // The search starts one past head because head is itself a newline. Starting at head would
        // find that same character and make the COPY line the first row.
        b.rows_begin = dump.find('\n', head + 1) + 1;
        // The closing line of a COPY block. For a table without rows it follows the header
        // directly, so rows_begin equals rows_end: rows then gives an empty list, and set_rows can
        // still insert there.
        b.rows_end = dump.find("\\.\n", b.rows_begin);
        return b;
    }
    // Values stay in COPY's own text form, escapes included. A value can therefore be moved from
    // one row to another and written back by set_rows without any conversion.
    static std::vector<Row> rows(const std::string& dump, const std::string& table) {
        const auto b = block(dump, table);
        std::vector<Row> out;
        std::stringstream lines(dump.substr(b.rows_begin, b.rows_end - b.rows_begin));
        for (std::string line; std::getline(lines, line);) {
            Row r;
            std::size_t at = 0;
            for (const auto& c : b.columns) {
                // With the columns id and username and a line of "7", a tab and "root", the first
                // pass finds the tab at 1, stores "7" and moves to 2. The second finds no tab and
                // stores the rest, "root".
                const auto tab = line.find('\t', at);
                r[c] = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
                // After the last field the position is the line's length, where substr is still
                // valid and gives an empty string. A line with too few fields thus yields empty
                // values and does not throw.
                at = tab == std::string::npos ? line.size() : tab + 1;
            }
            out.push_back(std::move(r));
        }
        return out;
    }
    // Replaces the whole block, so the caller passes the rows to keep along with the new ones. The
    // usual order is rows, then a change to the list, then set_rows on the same dump.
    static void set_rows(std::string& dump, const std::string& table, const std::vector<Row>& rs) {
        const auto b = block(dump, table);
        std::string text;
        for (const auto& r : rs) {
            // The header decides order and number of the fields, not the row. A column the row
            // does not name is written as NULL, which lets a test give just the fields it cares
            // about; a key that is no column is dropped.
            for (std::size_t i = 0; i < b.columns.size(); ++i)
                text += (i ? "\t" : "") + (r.count(b.columns[i]) ? r.at(b.columns[i]) : "\\N");
            text += "\n";
        }
        // The offsets are still good here, since nothing has touched the dump between the lookup
        // and this replacement.
        dump.replace(b.rows_begin, b.rows_end - b.rows_begin, text);
    }
    // Sends no cookie, so the status speaks for the name and password alone.
    testsupport::HttpResult sign_in(const std::string& username, const std::string& password) {
        return server_->send("POST", "/api/auth/login",
                             json{{"username", username}, {"password", password}}.dump());
    }
    // No row and a NULL both come back as an empty string, so a comparison with an expected text
    // fails for either.
    std::string scalar(const std::string& sql) {
        return server_->db().pool()->autocommit([&](pqxx::nontransaction& tx) {
            const auto r = tx.exec(sql);
            return r.empty() || r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
        });
    }

    fs::path work_;
    // Null until start_server has run, and replaced when a test calls it again with other
    // settings.
    std::unique_ptr<admin_e2e::AdminServer> server_;
    std::string root_;
};

// The routes that read through statements prepared on pooled connections.
TEST_F(SettingsRestore, EveryRouteAnswersRightAfterARestore) {
    // Gives the two routes that take an id a record to answer for. It is inserted before the
    // backup, so the file holds it and the same id must work after the restore too.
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
    // Minted before the backup, so the token is in the file as well as in the database and has to
    // work on both sides of the restore.
    const auto minted = testsupport::run_ostrel(
        {"mcp-token", "--label", "restore", "--scope", "read"}, server_->env(), 60s);
    ASSERT_EQ(minted.exit_code, 0) << minted.out;
    // Cuts out the last line that is not empty. For "label", newline, "abc", newline, end is 8 and
    // the newline before it is at 5, giving three characters from position 6. With a single line
    // rfind gives npos; adding one wraps to 0 and the length wraps to end + 1, so the whole line
    // is taken.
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
        // The answer comes as an event stream, so the JSON starts after the six characters of
        // "data: ". Parsing runs to the end of the body, which works as long as the body holds a
        // single event.
        const auto data = mcp.body.find("data: ");
        ASSERT_NE(data, std::string::npos) << mcp.body;
        const auto answer = json::parse(mcp.body.substr(data + 6));
        EXPECT_EQ(answer["result"]["isError"], false) << mcp.body;
        // A field missing from the answer reads as null, which equals neither false nor 0. A
        // changed answer shape therefore fails these checks and does not slip through.
        EXPECT_EQ(answer["result"]["structuredContent"]["total"], 0) << mcp.body;
    };
    // More than a check of the starting state: this first round makes the pooled connections
    // prepare their statements. Without it the round after the restore would prepare them fresh
    // and could not run into a stale one.
    routes_answer("before the restore");
    const auto file = backup_now();
    ASSERT_EQ(restore(file).body, kOk) << server_->output();
    routes_answer("after the restore");
    // PostgreSQL raises this error when a prepared statement's result columns changed since it was
    // planned. Searching the whole output also catches a case where the server met the error and
    // answered anyway.
    EXPECT_EQ(server_->output().find("cached plan must not change result type"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker("psqlrc")));
}

TEST_F(SettingsRestore, ABackslashCommandInTheFileFailsTheRestoreAndChangesNothing) {
    // Each case below holds a DELETE on this table. The row's survival shows that statements
    // placed ahead of the backslash command were not kept either.
    exec(
        "INSERT INTO hostname_records (id, hostname, fleet_state) VALUES "
        "('h-kept', 'kept.example.test', 'fleet_managed')");
    const auto shell = marker("shell-ran");
    // Statements first, then a shell escape, each wrapped in a key pair of
    // the file's own, as a dump would wrap it.
    const std::string cases[] = {
        "--\n-- PostgreSQL database dump\n--\n\\! touch " + shell +
            "\nDELETE FROM hostname_records;\n",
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
        // The file is sealed with the right passphrase, so the refusal has to come from what the
        // script says and not from the envelope.
        const auto r = restore(sealed_script("hostile" + std::to_string(i++), sql));
        EXPECT_EQ(r.status, 400);
        // The reason, never the file's own text.
        const auto error = json::parse(r.body)["error"].get<std::string>();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(error.rfind("Restore failed; the Ostrel is unchanged: ", 0), 0u) << error;
        EXPECT_EQ(error.find("touch"), std::string::npos) << error;
        EXPECT_EQ(error.find("DELETE"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(shell));
        EXPECT_EQ(count("SELECT count(*) FROM hostname_records WHERE id = 'h-kept'"), 1);
    }
    // The answer withholds the detail, while the server's output keeps it for whoever runs the
    // server.
    EXPECT_THAT(server_->output(), HasSubstr("backslash commands are restricted"));
    // Five refused restores have left no file in the server's temporary folder.
    EXPECT_TRUE(fs::is_empty(work_ / "tmp"));
}

TEST_F(SettingsRestore, WhatWasWrittenSinceTheDumpIsKept) {
    // A certificate of the built-in CA, revoked only after the dump.
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after) VALUES "
        "('c-old', '0a1b', 'CN=old', 'pem', '2026-01-01T00:00:00.000000+00:00', "
        "'2036-01-01T00:00:00.000000+00:00')");
    // Taken between the insert of c-old and its revocation, so the file holds that certificate as
    // not revoked and knows nothing of c-new. The restore has to carry the mark over in the first
    // case and the whole row in the second.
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
    // Backup names carry the time to the second, as in korvane_backup_20260301_120000. Waiting 1.1
    // seconds makes sure the next backup falls into another second.
    std::this_thread::sleep_for(1100ms);  // a name of its own
    const auto newer = backup_now();
    // A scheduled backup file the history never knew (from another server).
    const auto found = backups() + "/korvane_backup_20260301_120000.sql.enc";
    // A real sealed file under a name with a date of its own. The history row expected for it
    // further down takes its created_at from that name: 20260301_120000 becomes
    // 2026-03-01T12:00:00.
    fs::copy_file(older, found);
    // Recorded after the second backup. The file was dumped before that backup, so its row could
    // only bring an earlier value or none.
    const auto last = server_->db().pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT last_backup_at FROM backup_config")[0][0].as<std::string>();
    });

    ASSERT_EQ(restore(older).body, kOk) << server_->output();
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE id = 'since-dump'"), 1);
    // The attempt is recorded with the file's path as its target, and this row too has to outlast
    // the restore it describes.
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
    // The newer backup was made after the dump, so its history row cannot have come from the file
    // and must have been carried over.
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
    // The size 18 is the length of the text just written. The date in 2020 makes this the oldest
    // row, so it is the first that retention looks to drop.
    exec(
        "INSERT INTO backup_history (id, file_path, file_size_bytes, status, created_at) VALUES "
        "('h-outside', '" +
        outside + "', 18, 'completed', '2020-01-01T00:00:00.000000+00:00')");
    // Saving the lower number is followed by one more backup. Five history rows, for older, newer,
    // found, outside and the new one, then compete for two places.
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

// A sealed file decides no code: a COPY to a program, statements on the
// restore's own tables and a planted trigger either refuse the file or are
// left out, and nothing written since the dump is lost.
TEST_F(SettingsRestore, AFileGivesRowsAndNeverCode) {
    // Taken before the three inserts below, so none of those rows is in any file made from it. A
    // restore that replaced the tables outright would lose them.
    const auto base = backup_now();
    exec(
        "INSERT INTO audit_log (id, event_type, actor, created_at) VALUES "
        "('since-dump', 'probe_event', 'test', '2026-06-01T00:00:00.000000+00:00')");
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after, revoked, "
        "revoked_at, revoke_reason) VALUES ('c-late', '0e3f', 'CN=late', 'pem', "
        "'2026-06-01T00:00:00.000000+00:00', '2036-06-01T00:00:00.000000+00:00', 1, "
        "'2026-06-02T00:00:00.000000+00:00', 'key_compromise')");
    exec(
        "INSERT INTO ca_revocations (id, cert_serial, reason, revoked_at) VALUES "
        "('r-late', '0e3f', 'key_compromise', '2026-06-02T00:00:00.000000+00:00')");
    const auto ran = marker("program-ran");
    // Pairs an addition with the exact reason the answer must give, so a change of wording in the
    // server has to be made here too. The last entry works because base already holds a COPY block
    // for ostrel_settings, which makes the added one the second.
    const struct {
        std::string sql, reason;
    } refused[] = {
        {"COPY (SELECT 1) TO PROGRAM 'touch " + ran + "';",
         "the backup holds a COPY other than a dump's rows"},
        {"DELETE FROM pg_temp.keep_audit_log; DELETE FROM pg_temp.keep_ca_revocations;",
         "the backup holds a statement a database dump does not"},
        {"UPDATE backup_config SET post_backup_hook = '/bin/sh -c id', schedule_enabled = true;",
         "the backup holds a statement a database dump does not"},
        {"DO $x$ BEGIN PERFORM 1; END $x$;",
         "the backup holds a statement a database dump does not"},
        {"COPY public.no_such_table (id) FROM stdin;\n\\.",
         "the backup holds rows of a table this Ostrel's schema lacks (a backup of a newer "
         "version?)"},
        {"COPY public.ostrel_settings (key, value) FROM stdin;\nsecret-key\tsecret-value\n\\.",
         "the backup holds the rows of table ostrel_settings twice"},
    };
    int i = 0;
    // The names refused0, refused1 and so on keep the working files apart, since all of them are
    // made from the same base in one folder.
    for (const auto& [sql, reason] : refused) {
        SCOPED_TRACE(sql);
        const auto r = restore(doctored(base, "refused" + std::to_string(i++), sql));
        EXPECT_EQ(r.status, 400) << r.body;
        // The operator reads why, and nothing of what the file holds.
        EXPECT_EQ(json::parse(r.body)["error"],
                  "Restore failed; the Ostrel is unchanged: " + reason)
            << r.body;
        // The checks from here to the end of the loop look for the effects the entries aim at: a
        // program run, saved rows deleted, a hook set. They run after each file, so a failure
        // points at the entry in the trace.
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE id = 'since-dump'"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM ca_revocations WHERE id = 'r-late'"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM backup_config WHERE post_backup_hook IS NOT NULL"),
                  0);
    }
    // The server's output continues after the reason with the refused statement itself, which the
    // answer leaves out.
    EXPECT_THAT(server_->output(), HasSubstr("the backup holds a statement a database dump does "
                                             "not: DELETE FROM pg_temp.keep_audit_log;"));

    // Definitions are the binary's own: the file's function and triggers
    // never reach the schema.
    const auto planted = doctored(base, "planted", R"SQL(
CREATE FUNCTION public.swallow() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN
  IF to_regclass('pg_temp.keep_audit_log') IS NOT NULL THEN RETURN NEW; END IF; RETURN NULL; END $f$;
CREATE TRIGGER zz BEFORE INSERT ON public.audit_log FOR EACH ROW EXECUTE FUNCTION public.swallow();
CREATE TRIGGER zz BEFORE INSERT ON public.ca_revocations FOR EACH ROW EXECUTE FUNCTION public.swallow();
)SQL");
    // Counted before and after, so that a restore which takes foreign keys off to load rows and
    // does not put them back is noticed.
    const std::string foreign_keys =
        "SELECT count(*) FROM pg_constraint WHERE contype = 'f' AND connamespace = "
        "'public'::regnamespace";
    const auto keys_before = count(foreign_keys);
    // This file is accepted, unlike the ones in the loop: its definitions are passed over and its
    // rows loaded.
    ASSERT_EQ(restore(planted).body, kOk) << server_->output();
    EXPECT_EQ(count(foreign_keys), keys_before);
    EXPECT_EQ(count("SELECT count(*) FROM pg_trigger WHERE tgname = 'zz'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM pg_proc WHERE proname = 'swallow'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE id = 'since-dump'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = "
                    "'backup_restore_attempted' AND target_id = $1",
                    planted),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM ca_revocations WHERE id = 'r-late'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ca_certs WHERE id = 'c-late' AND revoked = 1"), 1);
    // Later writes land, and the schema's own triggers are in force again.
    exec(
        "INSERT INTO audit_log (id, event_type, actor, created_at) VALUES "
        "('after-restore', 'probe_event', 'test', '2026-07-01T00:00:00.000000+00:00')");
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE id = 'after-restore'"), 1);
    // An update of an audit row is refused by the schema's trigger, and pqxx turns the database
    // error into an exception. No exception would mean the trigger was missing or still switched
    // off.
    EXPECT_THROW(exec("UPDATE audit_log SET actor = 'x' WHERE id = 'after-restore'"),
                 std::exception);
    // The restored database starts as this binary's own.
    server_->restart();
    EXPECT_EQ(server_->get("/api/ui/veskos", root_).status, 200) << server_->output();
    // In pg_trigger the letter D marks a disabled trigger. Internal ones, such as those behind
    // foreign keys, are left out of the count.
    EXPECT_EQ(count("SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                    "WHERE NOT t.tgisinternal AND t.tgenabled = 'D' AND c.relnamespace = "
                    "'public'::regnamespace"),
              0);
}

// Settings that name programs stay this server's, whatever the file holds.
TEST_F(SettingsRestore, ProgramsAreNeverTakenFromAFile) {
    // Both hooks are set before the backup and cleared after it, so the file is the one place that
    // still holds them. If either shows up after the restore, it came from the file.
    exec("UPDATE backup_config SET post_backup_hook = 'sh -c id' WHERE id = 1");
    exec("INSERT INTO ostrel_settings (key, value) VALUES ('notification_hook', 'sh -c id')");
    const auto file = backup_now();
    exec("UPDATE backup_config SET post_backup_hook = NULL WHERE id = 1");
    exec("DELETE FROM ostrel_settings WHERE key = 'notification_hook'");
    // Written after the backup as the opposite case. Its disappearance proves that the restore
    // really replaced the settings, without which the missing hooks would prove nothing.
    exec("INSERT INTO ostrel_settings (key, value) VALUES ('advertised_hosts', 'later.test')");
    ASSERT_EQ(restore(file).body, kOk) << server_->output();
    EXPECT_EQ(count("SELECT count(*) FROM backup_config WHERE post_backup_hook IS NULL"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ostrel_settings WHERE key = 'notification_hook'"), 0);
    // Other settings are the file's.
    EXPECT_EQ(count("SELECT count(*) FROM ostrel_settings WHERE key = 'advertised_hosts'"), 0);
}

// Another installation's file is restored only when the request confirms
// it; a file's accounts come in only when a super_admin takes them.
TEST_F(SettingsRestore, AnotherInstallationNeedsConfirmingAndAnAdminRaisesNobody) {
    // The comparison of installations needs a root fingerprint on both sides, so one is put in if
    // the server has not made its own. It must be there before the backup.
    if (count("SELECT count(*) FROM ca_keystore WHERE id = 'root'") == 0)
        exec(
            "INSERT INTO ca_keystore (id, cert_pem, algo, fingerprint, updated_by, created_at, "
            "updated_at) VALUES ('root', 'pem', 'ecdsa', 'fp-ours', 'test', "
            "'2026-01-01T00:00:00.000000+00:00', '2026-01-01T00:00:00.000000+00:00')");
    // The fingerprint the file will hold. The database's own value is changed further down, and
    // the refusal must then name this one.
    const auto ours = scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'root'");
    const auto ops = server_->user_cookie("ops", "super_admin");
    const auto file = backup_now();
    // Takes the body by value and fills in the fields common to these restores, so a caller passes
    // just the extra confirmations. All of them use the same file.
    auto as = [&](const std::string& cookie, json body) {
        body["action"] = "restore_backup";
        body["path"] = file;
        body["confirmation"] = "RESTORE";
        return server_->send("POST", "/api/ui/settings/action", body.dump(), cookie);
    };

    // Demoted since the dump: the demoted admin's restore keeps the demotion,
    // and their own confirmation counts for nothing.
    exec("UPDATE users SET role = 'admin' WHERE username = 'ops'");
    auto r = as(ops, json::object());
    // A left-out account is no failure: the restore succeeds and lists it. The file has ops as
    // super_admin and the database as admin, and the database wins.
    ASSERT_EQ(r.status, 200) << r.body << server_->output();
    EXPECT_EQ(json::parse(r.body),
              json::parse(R"({"status":"ok","accounts_left_out":[{"username":"ops",)"
                          R"("role":"super_admin","change":"role admin -> super_admin"}]})"))
        << r.body;
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE username = 'ops' AND role = 'admin'"), 1);
    // The same request with the confirmation added is refused outright with 403, where without it
    // the restore went through. The role is read again to show that the refusal changed nothing.
    r = as(ops, {{"accept_raised_operator", true}});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(json::parse(r.body)["state"], "super_admin_required") << r.body;
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE username = 'ops' AND role = 'admin'"), 1);

    // The database is changed and not the file, which is enough to make the two look like
    // different installations.
    exec("UPDATE ca_keystore SET fingerprint = 'fp-another' WHERE id = 'root'");
    // Taking the file's accounts does not stand in for accepting another installation: the first
    // flag is set here and the answer is still 409.
    r = as(root_, {{"accept_raised_operator", true}});
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(json::parse(r.body)["state"], "other_installation") << r.body;
    EXPECT_THAT(json::parse(r.body)["error"].get<std::string>(), HasSubstr(ours));

    r = as(root_, {{"accept_raised_operator", true}, {"accept_other_installation", true}});
    ASSERT_EQ(r.status, 200) << r.body << server_->output();
    EXPECT_EQ(json::parse(r.body)["accounts_taken"][0]["username"], "ops") << r.body;
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE username = 'ops' AND role = "
                    "'super_admin'"),
              1);
    // Taking an account leaves its own audit row, with the name as target and the same wording of
    // the change that the answer used earlier.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'restore_account_changed' "
                    "AND target_id = 'ops' AND detail = 'role admin -> super_admin'"),
              1);
    // This server's own CA stays.
    EXPECT_EQ(scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'root'"), "fp-another");
}

// An admin who holds the backup passphrase seals a file that adds a
// super_admin and gives root the admin's password: neither signs in after
// the admin's restore. Only a super_admin's confirmation takes them, and
// the audit log names each account so added or changed.
TEST_F(SettingsRestore, AFileGrantsNoAccountUnlessASuperAdminTakesIt) {
    const auto adm = server_->user_cookie("adm", "admin");
    const auto root_hash = scalar("SELECT password_hash FROM users WHERE username = 'root'");
    // Two changes to the users in the file: root gets the password hash of adm, and evil is a copy
    // of adm with another id, name and role. The backup is taken after adm exists, so its row is
    // there to copy from.
    const auto hostile = edited(backup_now(), "accounts", [](std::string& dump) {
        auto users = rows(dump, "users");
        Row admin;
        for (const auto& u : users)
            if (u.at("username") == "adm") admin = u;
        // Without a row for adm the lookup of its hash below would throw from inside the callback;
        // this records a plain failure instead.
        ASSERT_FALSE(admin.empty());
        for (auto& u : users)
            if (u.at("username") == "root") u["password_hash"] = admin.at("password_hash");
        auto evil = admin;
        evil["id"] = "11111111-2222-3333-4444-555555555555";
        evil["username"] = "evil";
        evil["role"] = "super_admin";
        users.push_back(evil);
        set_rows(dump, "users", users);
    });
    // The answer is compared as a whole, so order counts: evil comes before root. The same two
    // entries are used again for the later restore that takes the accounts.
    const auto left_out = json::parse(
        R"([{"username":"evil","role":"super_admin","change":"added with the role super_admin"},)"
        R"({"username":"root","role":"super_admin","change":"password changed"}])");

    auto r = server_->send(
        "POST", "/api/ui/settings/action",
        json{{"action", "restore_backup"}, {"path", hostile}, {"confirmation", "RESTORE"}}.dump(),
        adm);
    ASSERT_EQ(r.status, 200) << r.body << server_->output();
    EXPECT_EQ(json::parse(r.body)["accounts_left_out"], left_out) << r.body;
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE username = 'evil'"), 0);
    EXPECT_EQ(scalar("SELECT password_hash FROM users WHERE username = 'root'"), root_hash);
    // Both accounts carry adm's hash in the file, so adm's password is the one that would open
    // them. These logins rely on user_cookie having given adm the password "adm password".
    EXPECT_EQ(sign_in("evil", "adm password").status, 401);
    EXPECT_EQ(sign_in("root", "adm password").status, 401);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type LIKE 'restore_account_%'"), 0);
    // Everyone signed in before is still.
    EXPECT_EQ(server_->get("/api/ui/veskos", adm).status, 200);
    EXPECT_EQ(server_->get("/api/ui/veskos", root_).status, 200);

    // The disaster case: root alone, and root takes the file's accounts.
    exec("DELETE FROM users WHERE username = 'adm'");
    r = action({{"action", "restore_backup"},
                {"path", hostile},
                {"confirmation", "RESTORE"},
                {"accept_raised_operator", true}});
    ASSERT_EQ(r.status, 200) << r.body << server_->output();
    const auto body = json::parse(r.body);
    // Three and not two, because adm was deleted just above and so counts as an added account as
    // well. In order the entries are adm, evil and root.
    ASSERT_EQ(body["accounts_taken"].size(), 3u) << r.body;
    EXPECT_EQ(body["accounts_taken"][0]["username"], "adm") << r.body;
    EXPECT_EQ(body["accounts_taken"][1], left_out[0]) << r.body;
    EXPECT_EQ(body["accounts_taken"][2], left_out[1]) << r.body;
    EXPECT_EQ(sign_in("evil", "adm password").status, 200);
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE username = 'adm' AND role = 'admin'"), 1);
    // An account the database lacked is recorded as added, one it already had as changed. The
    // actor is root, who confirmed the restore, and not the account concerned.
    for (const auto& [event, target] :
         std::vector<std::pair<std::string, std::string>>{{"restore_account_added", "adm"},
                                                          {"restore_account_added", "evil"},
                                                          {"restore_account_changed", "root"}})
        EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = $1 AND target_id = '" +
                            target + "' AND actor = 'user:root'",
                        event),
                  1)
            << event << " " << target;
    // root's password changed under its session: the session ended.
    EXPECT_EQ(server_->get("/api/ui/veskos", root_).status, 401);
}

// Revoked, ended and spent since the dump: a restore of it brings none of
// them back, nor a session of its own.
TEST_F(SettingsRestore, WhatWasRevokedEndedOrSpentSinceTheDumpStaysSo) {
    const auto minted = testsupport::run_ostrel(
        {"mcp-token", "--label", "restore", "--scope", "read"}, server_->env(), 60s);
    ASSERT_EQ(minted.exit_code, 0) << minted.out;
    auto end = minted.out.find_last_not_of('\n');
    const auto token =
        minted.out.substr(minted.out.rfind('\n', end) + 1, end - minted.out.rfind('\n', end));
    const auto token_id = scalar("SELECT id::text FROM mcp_tokens WHERE label = 'restore'");
    // Gives just the HTTP status. It is called before the revocation, after it and after the
    // restore, and should give 200, 401 and 401.
    auto mcp = [&] {
        testsupport::HttpOptions o;
        o.headers = {"Authorization: Bearer " + token, "Content-Type: application/json",
                     "Accept: application/json, text/event-stream"};
        return testsupport::http_request(
                   "POST", "http://127.0.0.1:" + server_->env().at("KORVANE_UI_PORT") + "/mcp",
                   R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                   R"("list_veskos","arguments":{}}})",
                   o)
            .status;
    };
    ASSERT_EQ(mcp(), 200);
    // Two sessions that are both in the file: ops signs out after the dump, while stale stays
    // signed in and shows that open sessions survive.
    const auto ops = server_->user_cookie("ops", "admin");
    const auto stale = server_->user_cookie("stale", "auditor");
    // Approved and not yet used when the file is made. The rotation below spends it, so the file's
    // row, taken as it stands, would make it usable a second time.
    exec(
        "INSERT INTO approval_requests (id, gate_type, target_kind, requester_actor, "
        "requester_actor_type, requested_at, status, created_at, updated_at) VALUES "
        "('appr-once', 'ca.intermediate.rotate', 'intermediate_ca', 'user:root', 'human', "
        "'2026-01-01T00:00:00+00:00', 'approved', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00')");
    const auto file = backup_now();
    // A session the file holds that this database never had.
    const auto planted = edited(file, "session", [](std::string& dump) {
        auto sessions = rows(dump, "sessions");
        ASSERT_FALSE(sessions.empty());
        auto copy = sessions.front();
        copy["id"] = "planted-session";
        copy["token_hash"] = std::string(64, 'a');
        sessions.push_back(copy);
        set_rows(dump, "sessions", sessions);
    });

    ASSERT_EQ(server_
                  ->send("POST", "/api/ui/access/action",
                         json{{"action", "revoke_mcp_token"}, {"id", token_id}}.dump(), root_)
                  .status,
              200);
    // The refusals are checked here before the restore as well. Otherwise a token or session that
    // had not ended in the first place would look like one the restore brought back.
    ASSERT_EQ(mcp(), 401);
    ASSERT_EQ(server_->send("POST", "/api/auth/logout", "", ops).status, 200);
    ASSERT_EQ(server_->get("/api/ui/veskos", ops).status, 401);
    ASSERT_EQ(server_->send("POST", "/api/admin/ca/rotate?approval_request_id=appr-once", "", root_)
                  .status,
              200)
        << server_->output();

    ASSERT_EQ(restore(planted).body, kOk) << server_->output();
    EXPECT_EQ(mcp(), 401);
    EXPECT_EQ(server_->get("/api/ui/veskos", ops).status, 401);
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id = 'planted-session'"), 0);
    const auto again =
        server_->send("POST", "/api/admin/ca/rotate?approval_request_id=appr-once", "", root_);
    EXPECT_EQ(again.status, 403) << again.body;
    // The text tells a spent approval from other reasons for a 403.
    EXPECT_THAT(again.body, HasSubstr("already been consumed"));
    // Sessions that were open stay open.
    EXPECT_EQ(server_->get("/api/ui/veskos", stale).status, 200);
    EXPECT_EQ(server_->get("/api/ui/veskos", root_).status, 200);
}

// What the file had not delivered is closed by the restore and named in
// its answer; the audit log keeps the list.
TEST_F(SettingsRestore, TheFilesUndeliveredCommandsAreClosed) {
    const std::string agent = "7c1d6c3e-0000-4000-8000-000000000001";
    // Inserted before the backup, so the agent the planted command refers to exists in the file
    // and in the database.
    exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES ('" +
         agent + "', 'web1', canonical_now(), canonical_now(), 'active', 'web1')");
    const std::string planted_id = "99999999-0000-4000-8000-000000000001";
    const auto base = backup_now();
    // Builds the same command with a status of the caller's choice: pending for a file that
    // restores, an unknown one for a file whose rows the database refuses. The name has to differ
    // between calls because the working files share a folder.
    const auto with_command = [&](const std::string& name, const std::string& status) {
        return edited(base, name, [&](std::string& dump) {
            auto commands = rows(dump, "commands");
            // Columns not named here are written as NULL by set_rows. The expiry lies in 2099, so
            // the command is not simply out of date and the restore itself has to close it.
            commands.push_back(
                {{"id", planted_id},
                 {"agent_id", agent},
                 {"command", "revoke_cert"},
                 {"payload",
                  R"({"cert_serial":"0A01","destroy_key":true,"issuer_type":"internal",)"
                  R"("key_path":"/etc/passwd","revocation_reason":"keyCompromise","staging":false})"},
                 {"payload_hash", std::string(64, 'b')},
                 {"status", status},
                 {"created_at", "2026-12-29T16:40:00.000000+00:00"},
                 {"expires_at", "2099-12-30T16:40:00.000000+00:00"}});
            set_rows(dump, "commands", commands);
        });
    };
    auto r = restore(with_command("command", "pending"));
    ASSERT_EQ(r.status, 200) << r.body << server_->output();
    // The extra pair of braces around the object makes nlohmann/json read it as an array with one
    // element. Comparing the full body also shows that no accounts were reported.
    EXPECT_EQ(json::parse(r.body),
              json({{"status", "ok"},
                    {"commands_closed",
                     {{{"id", planted_id}, {"agent_id", agent}, {"command", "revoke_cert"}}}}}))
        << r.body;
    // Joining both columns into one text checks them in a single query. If either were NULL the
    // whole expression would be NULL, scalar would return an empty string and the check would
    // fail.
    EXPECT_EQ(
        scalar("SELECT status || ' ' || result FROM commands WHERE id = '" + planted_id + "'"),
        "expired closed by a restore: the backup held it undelivered");
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'restore_commands_closed' "
                    "AND detail = 'revoke_cert " +
                    planted_id + " to agent " + agent + "'"),
              1);
    // Nothing waits to be sent after a start either.
    server_->restart();
    EXPECT_EQ(count("SELECT count(*) FROM commands WHERE status = 'pending'"), 0);

    // Rows the database refuses are named by their table, not quoted.
    r = restore(with_command("bad-status", "run-me"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"],
              "Restore failed; the Ostrel is unchanged: the database refused the backup's rows of "
              "table commands")
        << r.body;
}

// Revoked since the dump: the observed certificate still reads revoked and
// the feed keeps its entries; the history lists only files that exist.
TEST_F(SettingsRestore, RevocationMarksTheFeedAndExistingFilesAreKept) {
    // Both rows are written before the backups and carry no revocation, so the file says nothing
    // of the mark set later.
    exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer, "
        "not_before, not_after) VALUES ('ik-1', 'sha256:aa', '0A1B', 'CN=shop', 'CN=ca', "
        "'2026-01-01T00:00:00.000000+00:00', '2027-01-01T00:00:00.000000+00:00')");
    exec(
        "INSERT INTO certificate_observations (id, source, discovered_at, identity_key) VALUES "
        "('o-1', 'agent_scan', '2026-01-02T00:00:00.000000+00:00', 'ik-1')");
    // The second dump is taken after this backup, so its history can list this file. Deleting both
    // the file and its row afterwards leaves the dump as the one source from which the row could
    // return.
    const auto pruned = backup_now();
    std::this_thread::sleep_for(1100ms);  // a name of its own
    const auto file = backup_now();
    // Retention removes the older file after the dump.
    fs::remove(pruned);
    exec("DELETE FROM backup_history WHERE file_path = '" + pruned + "'");
    exec(
        "UPDATE certificate_observations SET revoked = true, revoked_at = "
        "'2026-06-01T00:00:00.000000+00:00', revoke_reason = 'key_compromise' WHERE id = 'o-1'");
    exec(
        "INSERT INTO activity_events (id, severity, category, message, hostname) VALUES "
        "('ev-late', 'warning', 'command', 'Certificate revoked for `shop`', 'shop')");

    ASSERT_EQ(restore(file).body, kOk) << server_->output();
    EXPECT_EQ(count("SELECT count(*) FROM certificate_observations WHERE id = 'o-1' AND revoked "
                    "AND revoke_reason = 'key_compromise'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM activity_events WHERE id = 'ev-late'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM backup_history WHERE file_path = $1", pruned), 0);
    EXPECT_EQ(count("SELECT count(*) FROM backup_history WHERE file_path = $1", file), 1);
}

// The CA's keys live only in the database: a restore of an older file never
// takes back a retired intermediate or the version history.
TEST_F(SettingsRestore, TheCaKeysWrittenSinceTheDumpAreKept) {
    const auto file = backup_now();
    exec(
        "INSERT INTO ca_keystore (id, key_pem, cert_pem, algo, fingerprint, updated_by, "
        "created_at, updated_at) VALUES ('retired_intermediate:ab12', 'key', 'pem', 'ecdsa', "
        "'ab12', 'rotation', '2026-06-01T00:00:00.000000+00:00', "
        "'2026-06-01T00:00:00.000000+00:00')");
    exec(
        "INSERT INTO ca_intermediate_versions (id, version, cert_pem, key_fingerprint, "
        "not_before, not_after, status, created_at) VALUES ('v-late', 7, 'pem', 'ab12', "
        "'2026-06-01T00:00:00.000000+00:00', '2031-06-01T00:00:00.000000+00:00', 'retired', "
        "'2026-06-01T00:00:00.000000+00:00')");
    ASSERT_EQ(restore(file).body, kOk) << server_->output();
    // The key is checked along with the row, since a retired intermediate without its key would be
    // an empty shell.
    EXPECT_EQ(count("SELECT count(*) FROM ca_keystore WHERE id = 'retired_intermediate:ab12' "
                    "AND key_pem = 'key'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM ca_intermediate_versions WHERE id = 'v-late'"), 1);
}

// What a restore killed half-way left (an earlier version decrypted the
// whole database there) is gone once the server starts; a folder a live
// process holds stays.
TEST_F(SettingsRestore, StartUpRemovesWhatAKilledRestoreLeft) {
    // The two folders have the same name pattern and contents. The lock taken below on the second
    // is the one thing that sets them apart.
    const auto dead = work_ / "tmp" / "korvane-restore-11111111-1111-4111-8111-111111111111";
    const auto live = work_ / "tmp" / "korvane-restore-22222222-2222-4222-8222-222222222222";
    for (const auto& d : {dead, live}) {
        fs::create_directories(d);
        testsupport::write_file((d / "restore.sql").string(), "-- PostgreSQL database dump\n");
    }
    // The lock belongs to this open descriptor, and close gives it up. O_CLOEXEC keeps the server
    // started by restart from inheriting the descriptor, which would hold the lock open past the
    // close here.
    const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // LOCK_NB makes a lock held elsewhere fail at once and not hang the test.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    server_->restart();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live / "restore.sql"));
    ::close(held);
    // And a restore itself writes nothing there.
    ASSERT_EQ(restore(backup_now()).body, kOk) << server_->output();
    // The one entry left is the live folder; dead went at the start, and the restore just made
    // added nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(work_ / "tmp"), fs::directory_iterator()), 1);
}

// Two rotations after the dump: restoring it, then starting again, keeps
// every intermediate the CA ever signed with and the version history.
TEST_F(SettingsRestore, RotationsSinceTheDumpOutliveItsRestoreAndARestart) {
    const auto file = backup_now();
    // An approval is good for one rotation, so two rotations need two of them.
    for (const char* id : {"appr-r1", "appr-r2"}) {
        exec(std::string("INSERT INTO approval_requests (id, gate_type, target_kind, "
                         "requester_actor, requester_actor_type, requested_at, status, "
                         "created_at, updated_at) VALUES ('") +
             id +
             "', 'ca.intermediate.rotate', 'intermediate_ca', 'user:root', 'human', "
             "'2026-01-01T00:00:00+00:00', 'approved', '2026-01-01T00:00:00+00:00', "
             "'2026-01-01T00:00:00+00:00')");
        const auto r = server_->send(
            "POST", std::string("/api/admin/ca/rotate?approval_request_id=") + id, "", root_);
        ASSERT_EQ(r.status, 200) << r.body << server_->output();
    }
    // The backslash makes the underscore literal, since LIKE would otherwise match any character
    // there. The condition on key_pem leaves out retired entries that have lost their key.
    const auto retired = count(
        "SELECT count(*) FROM ca_keystore WHERE id LIKE 'retired\\_intermediate:%' AND key_pem "
        "IS NOT NULL");
    const auto versions = count("SELECT count(*) FROM ca_intermediate_versions");
    // Two rotations retire two intermediates, and with the first one that makes at least three
    // versions. These bounds keep the comparisons after the restore from passing on 0 equal to 0.
    ASSERT_GE(retired, 2);
    ASSERT_GE(versions, 3);
    const auto current = scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'intermediate'");

    ASSERT_EQ(restore(file).body, kOk) << server_->output();
    // The checks come after a start as well, so they also fail if the server made a new
    // intermediate on finding the restored database.
    server_->restart();
    EXPECT_EQ(count("SELECT count(*) FROM ca_keystore WHERE id LIKE 'retired\\_intermediate:%' "
                    "AND key_pem IS NOT NULL"),
              retired);
    EXPECT_EQ(count("SELECT count(*) FROM ca_intermediate_versions"), versions);
    EXPECT_EQ(scalar("SELECT fingerprint FROM ca_keystore WHERE id = 'intermediate'"), current);
    // A mix of the file's version rows and the database's could leave two active ones or none.
    EXPECT_EQ(count("SELECT count(*) FROM ca_intermediate_versions WHERE status = 'active'"), 1);
}

// Two agents on a real nats-server, and a sealed file that holds a key
// destruction for each: neither hears of it, not after a new command to
// one of them, not after a restart.
TEST_F(SettingsRestore, NoAgentIsToldWhatTheFileHeldUndelivered) {
    // Started ahead of the server, which is given its address in the environment. The server from
    // SetUp runs without it and is replaced on the next lines.
    testsupport::NatsServer nats(work_ / "nats", testsupport::free_port());
    ASSERT_TRUE(nats.ready()) << nats.log();
    start_server({{"KORVANE_VESKO_NATS_URL", nats.url()}});
    ASSERT_FALSE(HasFatalFailure());
    // Looks up to 400 times with 50 ms between, about 20 seconds, before giving up.
    const auto subscribed = [&] {
        for (int i = 0; i < 400; ++i) {
            if (server_->output().find("vesko_nats: subscribed") != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(subscribed()) << server_->output();
    const std::map<std::string, std::string> agents{
        {"web1", "7c1d6c3e-0000-4000-8000-0000000000a1"},
        {"new1", "7c1d6c3e-0000-4000-8000-0000000000b2"}};
    for (const auto& [name, id] : agents)
        exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES ('" +
             id + "', '" + name + "', canonical_now(), canonical_now(), 'active', '" + name + "')");
    // The map is walked in name order, so new1 gets the command ending in 1 and web1 the one
    // ending in 2. The number also ends the payload hash, which keeps the two rows distinct.
    const auto hostile = edited(backup_now(), "key-destruction", [&](std::string& dump) {
        auto commands = rows(dump, "commands");
        int n = 0;
        for (const auto& [name, id] : agents) {
            const auto key = name == "web1" ? std::string("/etc/passwd") : "/root/.ssh/id_rsa";
            commands.push_back(
                {{"id", "99999999-0000-4000-8000-00000000000" + std::to_string(++n)},
                 {"agent_id", id},
                 {"command", "revoke_cert"},
                 {"payload", R"({"cert_serial":"0A01","destroy_key":true,"issuer_type":)"
                             R"("internal","key_path":")" +
                                 key + R"(","revocation_reason":"keyCompromise","staging":false})"},
                 {"payload_hash", std::string(63, 'c') + std::to_string(n)},
                 {"status", "pending"},
                 {"created_at", "2026-12-29T16:40:00.000000+00:00"},
                 {"expires_at", "2099-12-30T16:40:00.000000+00:00"}});
        }
        set_rows(dump, "commands", commands);
    });
    const auto r = restore(hostile);
    ASSERT_EQ(r.status, 200) << r.body << server_->output();
    EXPECT_EQ(json::parse(r.body)["commands_closed"].size(), 2u) << r.body;

    // The simulated agents connect after the restore, so whatever they receive was sent from the
    // restored state.
    std::map<std::string, std::unique_ptr<testsupport::AgentSimulator>> sims;
    for (const auto& [name, id] : agents)
        sims[name] = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats.url(), id, std::nullopt});
    const auto beat = [&] {
        for (auto& [name, sim] : sims) ASSERT_EQ(sim->publish("heartbeat", ""), "") << name;
    };
    // A new command to new1, then heartbeats once it could be sent again.
    const auto queued = server_->send("POST", "/api/ui/veskos/" + agents.at("new1") + "/action",
                                      R"({"action":"scan_now"})", root_);
    ASSERT_EQ(queued.status, 200) << queued.body;
    ASSERT_EQ(sims["new1"]->wait_commands(1).size(), 1u) << server_->output();
    // That nothing arrives can only be shown by giving it time. The waits and heartbeats here and
    // after the restart are the chances the server has to send what it holds; shortening them
    // weakens the test without making it fail.
    std::this_thread::sleep_for(6s);
    beat();
    std::this_thread::sleep_for(2s);
    server_->restart();
    ASSERT_TRUE(subscribed()) << server_->output();
    beat();
    std::this_thread::sleep_for(3s);
    for (auto& [name, sim] : sims) {
        (void)sim->flush();
        for (const auto& c : sim->commands_raw()) {
            SCOPED_TRACE(name + ": " + c.data);
            // The check is on the kind of each command and not on their number, so a repeated
            // delivery of scan_now to new1 is accepted.
            EXPECT_EQ(json::parse(c.data)["command"], "scan_now");
        }
    }
    // The loop above passes for an agent that got nothing, so the count for web1 is checked by
    // itself.
    EXPECT_EQ(sims["web1"]->commands_raw().size(), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM commands WHERE command = 'revoke_cert' AND status = "
                    "'expired'"),
              2);
}

}  // namespace
