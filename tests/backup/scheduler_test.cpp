// The backup scheduler: the due rule, tick bodies under a set clock, and the
// first tick of a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "backup/backup_scheduler.hpp"
#include "backup/support.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "db/settings/backup.hpp"
#include "support/database.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/ostrel_process.hpp"

namespace {

using namespace backup_test;
using namespace std::chrono_literals;
namespace backup = db::backup;

// Seals the stored backup passphrase and is also handed to tick as the CA passphrase the scheduler
// holds. The server test depends on it twice: as the --ca-passphrase argument, and in the round
// that leaves the environment as base_env made it, where KORVANE_CA_KEY_PASSPHRASE has to carry
// this same value for the sealed passphrase to open.
constexpr const char* kCaPass = "integration-test-passphrase";
// Searched for in the captured log as one exact piece of text, arrow included, so a changed
// wording in the scheduler has to be changed here as well.
constexpr const char* kSkip =
    "Scheduled backup skipped: no passphrase configured. Set one in Settings → Backup.";

// Reads the first column of a single row. exec1 throws unless the query gives exactly one row, so
// the SQL has to be an aggregate such as count(*), which yields a row even for an empty table.
long count(db::Pool& pool, const std::string& sql) {
    return pool.autocommit([&](pqxx::nontransaction& tx) { return tx.exec1(sql)[0].as<long>(); });
}

TEST(BackupDue, IntervalsAndTimeForms) {
    const auto at = *core::parse_rfc3339("2026-12-14T00:00:00+00:00");
    struct Case {
        std::optional<std::string> last;
        std::int64_t interval;
        std::chrono::system_clock::duration since;
        bool due;
    };
    // An absent, empty or unreadable last time is due with no time passed at all. The rows with
    // intervals 0 and -5 pin a floor of one hour: 0 is due after 1h, while -5 is still not due
    // after 59min. The rows at 01:00 with a +01 offset name the same instant as midnight UTC, so
    // they turn due at 24h exactly like the first form; an offset ignored or misread would shift
    // that by an hour.
    const Case cases[] = {
        {std::nullopt, 24, 0h, true},
        {"", 24, 0h, true},
        {"not a time", 24, 0h, true},
        {"2026-12-14T00:00:00+00:00", 24, 24h, true},
        {"2026-12-14T00:00:00+00:00", 24, 23h + 59min, false},
        {"2026-12-14T00:00:00.000000+00:00", 0, 1h, true},
        {"2026-12-14T00:00:00+00:00", -5, 59min, false},
        {"2026-12-14 01:00:00.000+01", 24, 24h, true},  // blank, hours-only offset
        {"2026-12-14 01:00:00+0100", 24, 23h, false},
        {"2026-12-14 01:00:00+01:00", 24, 24h, true},
        {"2026-12-15T00:00:00+00:00", 24, 24h, false},  // a day in the future: zero hours
    };
    for (const auto& c : cases) {
        // "(absent)" keeps the row without a value apart from the row with an empty string in a
        // failure message.
        SCOPED_TRACE(c.last.value_or("(absent)"));
        EXPECT_EQ(backup_scheduler::is_due(c.last, c.interval, at + c.since), c.due);
    }
}

// Gives each test a database, a scratch folder and an AppState of its own. Members are destroyed
// in reverse order, so state lets go of the pool before db goes away; keep db declared ahead of
// state.
struct TickFixture : ::testing::Test {
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so db and state, still null at this
        // point, are not used.
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        db = std::make_unique<testsupport::TestDatabase>();
        dir = scratch_dir();
        state = std::make_shared<AppState>();
        state->pool = db->pool();
        // The state and the fixture share one clock object: clock->advance in a test moves the
        // time that the next tick sees.
        state->clock = clock;
    }
    db::Pool& pool() { return *db->pool(); }
    std::unique_ptr<testsupport::TestDatabase> db;
    std::string dir;
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(*core::parse_rfc3339("2026-12-14T00:00:00+00:00"));
    AppStatePtr state;
};

TEST_F(TickFixture, SkipsAndFailures) {
    const auto tools = scratch_dir("tools");
    const auto hook_ran = dir + "/hook-ran";
    // Stands in for a dump that fails. The newline that echo adds ends up in the recorded error,
    // which is why the expected text below finishes with one.
    write_script(tools, "pg_dump", "echo boom >&2; exit 1\n");
    // Leaves a file behind if it is ever started, so a missing hook-ran shows that the hook did
    // not run.
    const auto hook = write_script(tools, "hook", "touch " + hook_ran + "\n");
    const backup::ToolSearch stand_ins{{tools}};
    const auto sealed = backup::encrypt_passphrase("pw", kCaPass);
    // One retry state serves every tick of this test, as failures have to be remembered from one
    // tick to the next.
    backup_scheduler::RetryState retry;

    {  // Scheduling off: nothing at all, even without a passphrase.
        testsupport::LogCapture log;
        backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry, stand_ins);
        EXPECT_EQ(log.text().find("backup_scheduler"), std::string::npos) << log.text();
    }
    backup::update_config(pool(), dir, true, 24, 7, std::nullopt, hook);
    {  // On, but no passphrase stored; then stored but no CA passphrase held.
        testsupport::LogCapture log;
        backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry, stand_ins);
        backup::update_config(pool(), dir, true, 24, 7, sealed, hook);
        backup_scheduler::tick(*state, db->url(), std::nullopt, retry, stand_ins);
        backup_scheduler::tick(*state, db->url(), std::string("another CA passphrase"), retry,
                               stand_ins);
        const auto text = log.text();
        std::size_t n = 0;
        // Counts the skip lines: one for no stored passphrase, one for no CA passphrase held and
        // one for a CA passphrase that cannot open the sealed value. The clock stands still during
        // the three ticks, so a skip must not put off the next attempt as a failure does.
        for (auto p = text.find(kSkip); p != std::string::npos; p = text.find(kSkip, p + 1)) ++n;
        EXPECT_EQ(n, 3u) << text;
        // A skip goes to the log only; it must not leave a history row.
        EXPECT_EQ(count(pool(), "SELECT count(*) FROM backup_history"), 0);
    }
    // A last success 23 h 59 min ago is not due; at 24 h the failing dump is
    // recorded and retried a minute later, and the hook never runs.
    pool().autocommit([](pqxx::nontransaction& tx) {
        tx.exec("UPDATE backup_config SET last_backup_at = '2026-12-13T00:01:00.000000+00:00'");
    });
    backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry, stand_ins);
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM backup_history"), 0);
    clock->advance(1min);
    testsupport::LogCapture log;
    backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry, stand_ins);
    // One minute is exactly the delay after a first failure, so this tick has to try again and add
    // the second row.
    clock->advance(1min);
    backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry, stand_ins);
    EXPECT_EQ(count(pool(),
                    "SELECT count(*) FROM backup_history WHERE status = 'failed' AND "
                    "error_message = 'pg_dump failed: boom\n'"),
              2);
    EXPECT_NE(log.text().find("Scheduled backup failed"), std::string::npos);
    EXPECT_EQ(backup::get_config(pool()).last_backup_error, "pg_dump failed: boom\n");
    // A wrongly started hook would be a process of its own and need real time to leave its file;
    // the manual clock does not help here.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(hook_ran));
    // A failed dump must not leave a partial file in the backup folder either.
    EXPECT_TRUE(files_in(dir).empty());
}

TEST(BackupRetry, DelayDoublesUpToTheInterval) {
    struct Case {
        int failures;
        std::int64_t interval_hours;
        std::chrono::seconds delay;
    };
    // The delay is 60 s doubled for each further failure and capped at the interval. Eight
    // failures give 60 * 128 = 7680 s; twelve would give 122880 s, over the 86400 s of a day, so
    // 24h holds. Seven failures at a 1 h interval would give 3840 s and are cut to 3600. Forty
    // checks a count far past the cap, and interval 0 must still wait 60 s instead of none.
    const Case cases[] = {
        {1, 24, 60s},  {2, 24, 120s}, {3, 24, 240s}, {8, 24, 7680s},
        {12, 24, 24h}, {40, 24, 24h}, {7, 1, 3600s}, {1, 0, 60s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.interval_hours) +
                     " h");
        EXPECT_EQ(backup_scheduler::retry_delay(c.failures, c.interval_hours), c.delay);
    }
}

// A failure is recorded with its cause, and the next attempts wait longer
// and longer.
TEST_F(TickFixture, AFailingBackupSaysWhyAndBacksOff) {
    // A plain file used as the parent of the backup folder makes creating that folder fail for any
    // user, root included, which a folder without write permission would not.
    const auto file = dir + "/a-file";
    testsupport::write_file(file, "x");
    backup::update_config(pool(), file + "/backups", true, 24, 7,
                          backup::encrypt_passphrase("pw", kCaPass), std::nullopt);
    backup_scheduler::RetryState retry;
    auto failed_rows = [&] {
        return count(pool(), "SELECT count(*) FROM backup_history WHERE status = 'failed'");
    };
    backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry);
    EXPECT_EQ(backup::get_config(pool()).last_backup_error,
              "create backup directory: Not a directory");
    // Minutes after the first failure, and whether that tick attempts again.
    const std::pair<int, bool> ticks[] = {{0, false}, {1, true}, {2, false},  {3, true},
                                          {6, false}, {7, true}, {14, false}, {15, true}};
    // Attempts are expected at minutes 0, 1, 3, 7 and 15, as the waits of 1, 2, 4 and 8 minutes
    // count from the latest failure. The ticks at 2, 6 and 14 come one minute too early and must
    // do nothing, like the second tick at minute 0.
    int at = 0;
    long expected = 1;
    for (const auto& [minute, attempts] : ticks) {
        SCOPED_TRACE("minute " + std::to_string(minute));
        // The table holds minutes since the first failure while advance takes a step, so only the
        // difference is added: from 7 to 14 the clock moves by 7.
        clock->advance(std::chrono::minutes(minute - at));
        at = minute;
        backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry);
        if (attempts) ++expected;
        EXPECT_EQ(failed_rows(), expected);
    }
}

// A backup taken but not recorded is recorded on the next ticks, never
// taken again every minute.
TEST_F(TickFixture, AGoodBackupWhoseRecordFailsIsRecordedNotRetaken) {
    backup::update_config(pool(), dir, true, 24, 7, backup::encrypt_passphrase("pw", kCaPass),
                          std::nullopt);
    pool().autocommit([](pqxx::nontransaction& tx) {
        // Raising in a BEFORE INSERT trigger makes every insert into backup_history fail, while
        // the dump itself can still succeed.
        tx.exec(
            "CREATE FUNCTION refuse_history() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN RAISE EXCEPTION 'history refused'; END$$");
        tx.exec(
            "CREATE TRIGGER refuse_history BEFORE INSERT ON backup_history FOR EACH ROW "
            "EXECUTE FUNCTION refuse_history()");
    });
    backup_scheduler::RetryState retry;
    testsupport::LogCapture log;
    backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry);
    // The file has to stay although its record failed; deleting it would lose a good backup.
    ASSERT_EQ(files_in(dir).size(), 1u) << log.text();
    EXPECT_NE(log.text().find("history refused"), std::string::npos) << log.text();
    clock->advance(1min);
    backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry);
    EXPECT_EQ(files_in(dir).size(), 1u);

    pool().autocommit(
        [](pqxx::nontransaction& tx) { tx.exec("DROP TRIGGER refuse_history ON backup_history"); });
    // Whichever of the two ticks writes the record, the other must neither add a second row nor
    // take a new backup.
    for (int i = 0; i < 2; ++i) {
        clock->advance(1min);
        backup_scheduler::tick(*state, db->url(), std::string(kCaPass), retry);
    }
    // Stops the test if the folder is empty, since front() on an empty vector is undefined.
    ASSERT_EQ(files_in(dir).size(), 1u);
    const auto path = dir + "/" + files_in(dir).front();
    EXPECT_EQ(count(pool(), "SELECT count(*) FROM backup_history WHERE status = 'completed'"), 1);
    EXPECT_EQ(backup::get_config(pool()).last_backup_path, path);
}

// Waits until the server's output holds `text`.
bool wait_output(testsupport::OstrelProcess& p, const std::string& text,
                 std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (p.output().find(text) != std::string::npos) return true;
        // A server that has ended will print nothing more, so the wait gives up at once and the
        // caller can show its output.
        if (!p.running()) return false;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

TEST(BackupSchedulerServer, FirstTickBacksUpPrunesAndRunsTheHook) {
    KORVANE_REQUIRE_DB();
    // Each round has its own database and folders and differs only in how the server gets the CA
    // passphrase.
    for (const bool passphrase_on_command_line : {false, true}) {
        SCOPED_TRACE(passphrase_on_command_line ? "--ca-passphrase" : "environment");
        testsupport::TestDatabase db;
        auto& pool = *db.pool();
        const auto dir = scratch_dir();
        // The hook is a program of the hooks folder; run by root, it runs as
        // the hook user, who may write only where anyone may.
        const auto drop = scratch_dir("hook-out");
        ::chmod(drop.c_str(), 0777);
        const auto hook_env = drop + "/hook.env";
        // mkdtemp creates folders with mode 0700; without the wider mode the hook user could not
        // enter this one to start the script.
        const auto hooks_dir = scratch_dir("hook");
        ::chmod(hooks_dir.c_str(), 0755);
        write_script(hooks_dir, "hook", "env > " + hook_env + "\nid -u > " + drop + "/uid\n");
        // The command names its program relative to KORVANE_HOOKS_DIR and carries an argument, so
        // it has to be split before the program is looked up.
        backup::update_config(pool, dir, true, 24, 1, backup::encrypt_passphrase("pw", kCaPass),
                              std::string("hook --flag"));
        const auto older = dir + "/korvane_backup_20200101_000000.sql.enc";
        testsupport::write_file(older, "old");
        backup::record_backup(pool, older, 3, std::nullopt);
        pool.autocommit([](pqxx::nontransaction& tx) {
            // The dates move back to 2020 so that the old backup is past its retention and a new
            // one is due at the server's first tick.
            tx.exec("UPDATE backup_history SET created_at = '2020-01-01T00:00:00.000000+00:00'");
            tx.exec("UPDATE backup_config SET last_backup_at = '2020-01-01T00:00:00.000000+00:00'");
        });

        auto env = testsupport::base_env(db.url());
        env["KORVANE_HOOKS_DIR"] = hooks_dir;
        std::vector<std::string> args;
        if (passphrase_on_command_line) {
            // With the variable gone, the command line is the only source left, so this round
            // cannot pass through the environment by accident.
            env.erase("KORVANE_CA_KEY_PASSPHRASE");
            args = {"--ca-passphrase", kCaPass};
        }
        testsupport::OstrelProcess p(args, env);
        ASSERT_TRUE(wait_output(p, "Pruned old backups", 90s)) << p.output();
        const auto out = p.output();
        EXPECT_NE(out.find("Scheduled backup completed"), std::string::npos);
        EXPECT_NE(out.find("count=1"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(older));
        EXPECT_EQ(count(pool, "SELECT count(*) FROM backup_history WHERE status = 'completed'"), 1);
        const auto config = backup::get_config(pool);
        // The path is dereferenced below, so a missing one has to end the test here.
        ASSERT_TRUE(config.last_backup_path);
        EXPECT_NE(config.last_backup_at, "2020-01-01T00:00:00.000000+00:00");
        EXPECT_TRUE(fs::exists(*config.last_backup_path));

        // The hook writes its environment first and its user id last.
        const auto uid_file = drop + "/uid";
        // The hook may still be running when the prune line appears, so its last file is polled
        // for up to 30 s before hook.env is read.
        for (int i = 0; i < 300 && testsupport::read_file(uid_file).empty(); ++i)
            std::this_thread::sleep_for(100ms);
        const auto seen = testsupport::read_file(hook_env);
        EXPECT_NE(seen.find("BACKUP_PATH=" + *config.last_backup_path + "\n"), std::string::npos)
            << seen;
        EXPECT_NE(
            seen.find("BACKUP_SIZE=" + std::to_string(fs::file_size(*config.last_backup_path))),
            std::string::npos);
        // The server needs both the CA passphrase and the database address, but the hook must not
        // inherit either of them.
        EXPECT_EQ(seen.find("KORVANE_CA_KEY_PASSPHRASE"), std::string::npos);
        EXPECT_EQ(seen.find("DATABASE_URL"), std::string::npos);
        // Only a server run by root can switch to the hook user, so the id is checked in that case
        // alone.
        if (::geteuid() == 0) {
            EXPECT_EQ(testsupport::read_file(uid_file), "65534\n");
        }
        // The retention loop's first tick swept the fresh database too.
        for (int i = 0; i < 50 && count(pool,
                                        "SELECT count(*) FROM retention_config WHERE "
                                        "last_sweep_at IS NOT NULL") == 0;
             ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(
            count(pool, "SELECT count(*) FROM retention_config WHERE last_sweep_at IS NOT NULL"),
            1);
    }
}

// A stored post-backup hook starts a program of the hooks folder only: a
// command line naming any other program (as a restored file once could
// plant) never runs, and its refusal is logged once.
TEST(BackupSchedulerServer, APostBackupHookOutsideTheHooksFolderNeverRuns) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto& pool = *db.pool();
    const auto drop = scratch_dir("ran");
    ::chmod(drop.c_str(), 0777);  // anyone could have written here
    const auto ran = drop + "/ran";
    const auto hooks_dir = scratch_dir("hooks");
    ::chmod(hooks_dir.c_str(), 0755);
    // A link in the folder to a program outside it is no program of the folder.
    fs::create_symlink("/usr/bin/touch", hooks_dir + "/touch");
    // Either command would create the file if it ran: the first names a program outside the folder
    // by its full path, the second finds the link inside it.
    for (const std::string& hook : {"/usr/bin/touch " + ran, "touch " + ran}) {
        SCOPED_TRACE(hook);
        const auto dir = scratch_dir();  // each run's backup a name of its own
        backup::update_config(pool, dir, true, 1, 7, backup::encrypt_passphrase("pw", kCaPass),
                              hook);
        pool.autocommit([](pqxx::nontransaction& tx) {
            // Both rounds share one database, and the first round's backup would keep the second
            // from being due.
            tx.exec("UPDATE backup_config SET last_backup_at = NULL");
        });
        auto env = testsupport::base_env(db.url());
        env["KORVANE_HOOKS_DIR"] = hooks_dir;
        testsupport::OstrelProcess p({}, env);
        // Waiting for the refusal first matters: until it is logged, a missing file might only
        // mean that the hook step had not been reached.
        ASSERT_TRUE(wait_output(p, "hook could not be executed", 90s)) << p.output();
        EXPECT_FALSE(fs::exists(ran));
    }
}

}  // namespace
