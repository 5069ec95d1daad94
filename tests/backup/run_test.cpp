// Taking, opening and restoring backups with the real PostgreSQL tools, and
// with stand-ins where the tool's view of its invocation is the point.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "backup/support.hpp"
#include "core/error.hpp"
#include "crypto/backup_envelope.hpp"
#include "db/settings/backup.hpp"
#include "support/database.hpp"
#include "support/files.hpp"
#include "support/ostrel_process.hpp"
#include "support/scoped_env.hpp"
#include "support/spawn.hpp"

namespace {

namespace backup = db::backup;
using namespace backup_test;
using testsupport::read_file;
using testsupport::run_ostrel;
using testsupport::write_file;

constexpr const char* kCaPass = "integration-test-passphrase";

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The line of `out` that ends with `suffix` (the printed path).
std::string line_ending(const std::string& out, const std::string& suffix) {
    std::istringstream in(out);
    std::string line, found;
    while (std::getline(in, line)) {
        if (line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            line.find(' ') == std::string::npos)
            found = line;
    }
    return found;
}

long count(db::Pool& pool, const std::string& sql) {
    return pool.autocommit([&](pqxx::nontransaction& tx) { return tx.exec1(sql)[0].as<long>(); });
}

void exec(db::Pool& pool, const std::string& sql) {
    pool.autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
}

std::string gzip_file(const std::string& dir, const std::string& name, const std::string& text) {
    const auto plain = dir + "/" + name;
    write_file(plain, text);
    auto r = testsupport::run_captured({"gzip", "-n", plain});
    EXPECT_EQ(r.code, 0) << r.out;
    return plain + ".gz";
}

struct BackupFixture : ::testing::Test {
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        db = std::make_unique<testsupport::TestDatabase>();
        dir = scratch_dir();
        backup::update_config(*db->pool(), dir + "/out", false, 24, 7,
                              backup::encrypt_passphrase("backup-pw", kCaPass), std::nullopt);
    }
    std::unique_ptr<testsupport::TestDatabase> db;
    std::string dir;
};

TEST_F(BackupFixture, CommandLineBackupOpensAndRestoresIntoAFreshDatabase) {
    auto& pool = *db->pool();
    exec(pool,
         "INSERT INTO audit_log (id, event_type, actor, created_at) VALUES "
         "('a1', 'backup_probe', 'test', '2026-01-01T00:00:00.000000+00:00')");
    exec(pool,
         "INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'keeper', 'hash', "
         "'super_admin')");

    auto r = run_ostrel({"backup"}, testsupport::base_env(db->url()), std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto path = line_ending(r.out, ".sql.enc");
    ASSERT_TRUE(
        std::regex_match(path, std::regex(dir + "/out/korvane_backup_\\d{8}_\\d{6}\\.sql\\.enc")))
        << r.out;
    EXPECT_EQ(files_in(dir + "/out"), std::vector<std::string>{fs::path(path).filename()});
    EXPECT_EQ(count(pool, "SELECT count(*) FROM backup_history"), 0);

    const auto bytes = read_file(path);
    ASSERT_GE(bytes.size(), 56u);
    EXPECT_EQ(bytes.substr(0, 8), "KORVSBK1");

    // Decrypt with the command line, no database involved.
    const auto out_gz = dir + "/out.sql.gz";
    auto d =
        run_ostrel({"backup-decrypt-file", path, out_gz}, {{"KORVANE_BACKUP_PASS", "backup-pw"}});
    ASSERT_EQ(d.exit_code, 0) << d.out;
    EXPECT_EQ(line_ending(d.out, "out.sql.gz"), out_gz);
    EXPECT_EQ(testsupport::file_mode(out_gz), 0600u);
    const auto payload = read_file(out_gz).size();
    const std::size_t frames =
        std::max<std::size_t>(1, (payload + crypto::backup_envelope::kChunkSize - 1) /
                                     crypto::backup_envelope::kChunkSize);
    EXPECT_EQ(bytes.size(), 36 + payload + 20 * frames);
    // An independent reader of the format agrees byte for byte.
    const auto node_gz = dir + "/node.sql.gz";
    {
        testsupport::ScopedEnv pass("KORVANE_BACKUP_PASS", "backup-pw");
        auto node = testsupport::run_captured(
            {"node", KORVANE_SOURCE_DIR "/tests/support/backup_envelope_reader.mjs", path,
             node_gz});
        EXPECT_EQ(node.code, 0) << node.out;
    }
    EXPECT_EQ(read_file(node_gz), read_file(out_gz));
    auto dump = testsupport::run_captured({"gzip", "-d", "-c", out_gz});
    EXPECT_NE(dump.out.find("PostgreSQL database dump"), std::string::npos);

    // Loaded into an empty database: the same rows, triggers still in force.
    EmptyDatabase fresh;
    backup::execute_restore(fresh.url(), path, "backup-pw");
    auto restored = db::Pool::connect(fresh.url(), 1);
    EXPECT_EQ(count(*restored, "SELECT count(*) FROM audit_log WHERE id = 'a1'"), 1);
    EXPECT_EQ(count(*restored, "SELECT count(*) FROM audit_log"),
              count(pool, "SELECT count(*) FROM audit_log"));
    EXPECT_NE(error_of([&] {
                  exec(*restored, "UPDATE audit_log SET actor = 'x'");
              }).find("immutability policy"),
              std::string::npos);
    // The file's accounts only when taken.
    EXPECT_EQ(count(*restored, "SELECT count(*) FROM users"), 0);
    EmptyDatabase taken;
    backup::RestoreChecks take;
    take.take_file_accounts = true;
    take.actor = "user:root";
    const auto outcome = backup::execute_restore(taken.url(), path, "backup-pw", take);
    ASSERT_EQ(outcome.accounts_taken.size(), 1u);
    EXPECT_EQ(outcome.accounts_taken[0].username, "keeper");
    EXPECT_EQ(outcome.accounts_taken[0].change, "added with the role super_admin");
    auto with_accounts = db::Pool::connect(taken.url(), 1);
    EXPECT_EQ(count(*with_accounts, "SELECT count(*) FROM users WHERE username = 'keeper'"), 1);
    EXPECT_EQ(count(*with_accounts,
                    "SELECT count(*) FROM audit_log WHERE event_type = "
                    "'restore_account_added' AND target_id = 'keeper'"),
              1);
}

TEST_F(BackupFixture, RestoreReplacesTheDatabaseOrChangesNothing) {
    auto& pool = *db->pool();
    exec(pool,
         "INSERT INTO audit_log (id, event_type, actor, created_at) VALUES "
         "('keep', 'backup_probe', 'test', '2026-01-01T00:00:00.000000+00:00')");
    const auto file =
        backup::execute_backup(db->url(), dir + "/out", "backup-pw", std::string("t"));
    EXPECT_TRUE(std::regex_match(fs::path(file.path).filename().string(),
                                 std::regex("t-\\d{8}_\\d{6}\\.sql\\.enc")));
    EXPECT_EQ(file.size, fs::file_size(file.path));
    exec(pool, "ALTER TABLE audit_log DISABLE TRIGGER audit_no_delete");
    exec(pool, "DELETE FROM audit_log WHERE id = 'keep'");
    exec(pool, "ALTER TABLE audit_log ENABLE TRIGGER audit_no_delete");
    exec(pool,
         "INSERT INTO audit_log (id, event_type, actor, created_at) VALUES "
         "('later', 'backup_probe', 'test', '2026-01-02T00:00:00.000000+00:00')");

    const auto tmp = scratch_dir("tmp");
    testsupport::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    backup::execute_restore(db->url(), file.path, "backup-pw");
    EXPECT_EQ(count(pool, "SELECT count(*) FROM audit_log WHERE id = 'keep'"), 1);
    // An audit row written since the dump is never lost to it.
    EXPECT_EQ(count(pool, "SELECT count(*) FROM audit_log WHERE id = 'later'"), 1);

    // The file is read as rows only: a statement a dump does not hold
    // refuses it whole, and a row that fails part-way leaves nothing applied.
    exec(pool, "INSERT INTO backup_history (id, file_path) VALUES ('h1', 'x')");
    struct Hostile {
        std::string sql, error;
    };
    const Hostile hostile[] = {
        {"-- PostgreSQL database dump\nDELETE FROM backup_history;\n"
         "DROP TABLE IF EXISTS renewal_profiles CASCADE;\nSELECT no_such_function();\n",
         "the backup holds a statement a database dump does not: DELETE FROM backup_history;"},
        {"-- PostgreSQL database dump\nCOPY public.ostrel_settings (key, value) FROM stdin;\n"
         "probe\tvalue\n\\.\nCOPY public.agents (id, no_such_column) FROM stdin;\n\\.\n",
         "the backup holds a column of table agents that this Ostrel's schema lacks (a backup "
         "of a newer version?): no_such_column"},
        {"-- PostgreSQL database dump\nCOPY (SELECT 1) TO PROGRAM 'true';\n",
         "the backup holds a COPY other than a dump's rows: COPY (SELECT 1) TO PROGRAM 'true';"},
        {"-- PostgreSQL database dump\nCOPY public.ostrel_settings (key, value) FROM stdin;\n"
         "probe\tvalue\n",
         "the backup ends inside the rows of table ostrel_settings"},
        {"-- PostgreSQL database dump\nCOPY public.audit_log (id) FROM stdin;\n\\.\n",
         "the backup holds no schema_migrations rows: it is not a backup of an Ostrel "
         "database"},
    };
    for (std::size_t i = 0; i < std::size(hostile); ++i) {
        SCOPED_TRACE(hostile[i].sql);
        const auto bad = dir + "/bad" + std::to_string(i) + ".sql.enc";
        backup::encrypt_gzip_file_to_envelope(
            gzip_file(dir, "bad" + std::to_string(i) + ".sql", hostile[i].sql), bad, "backup-pw");
        EXPECT_EQ(error_of([&] { backup::execute_restore(db->url(), bad, "backup-pw"); }),
                  hostile[i].error);
        EXPECT_EQ(count(pool, "SELECT count(*) FROM backup_history"), 1);
        EXPECT_EQ(count(pool, "SELECT count(*) FROM audit_log WHERE id = 'later'"), 1);
        EXPECT_EQ(count(pool, "SELECT count(*) FROM ostrel_settings WHERE key = 'probe'"), 0);
        EXPECT_EQ(
            count(pool, "SELECT count(*) FROM pg_tables WHERE tablename = 'renewal_profiles'"), 1);
    }

    // Payload checks, before anything touches the database.
    const auto plain = dir + "/plain.sql";
    write_file(plain, "CREATE TABLE x (a int);\n");
    const auto plain_env = dir + "/plain.sql.enc";
    {
        int in = ::open(plain.c_str(), O_RDONLY),
            out = ::open(plain_env.c_str(), O_WRONLY | O_CREAT, 0600);
        crypto::backup_envelope::FdReader r(in);
        crypto::backup_envelope::FdWriter w(out);
        crypto::backup_envelope::encrypt_stream_with_chunk_size("backup-pw", r, w, 1024);
        ::close(in);
        ::close(out);
    }
    const auto not_sql = dir + "/notsql.sql.enc";
    backup::encrypt_gzip_file_to_envelope(gzip_file(dir, "notsql.txt", "hello, world\n"), not_sql,
                                          "backup-pw");
    struct Case {
        std::string file, pass, text;
    };
    const Case cases[] = {
        {plain_env, "backup-pw", "decrypted payload is not gzip; the backup is corrupt"},
        {not_sql, "backup-pw", "decrypted file does not look like a valid SQL backup"},
        {file.path, "wrong",
         "decryption failed: " + std::string(crypto::backup_envelope::kAuthFailed)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { backup::execute_restore(db->url(), c.file, c.pass); }), c.text);
    }
    EXPECT_TRUE(files_in(tmp).empty());
}

// A restore reads only a regular file (a FIFO would hold its thread until a
// writer came) and stages no more than its limit; nothing is left behind.
TEST_F(BackupFixture, RestoreReadsARegularFileAndStagesWithinItsLimit) {
    const auto tmp = scratch_dir("tmp");
    testsupport::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    const auto fifo = dir + "/backup.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { backup::execute_restore(db->url(), fifo, "backup-pw"); }),
              "the backup path is not a regular file: " + fifo);
    EXPECT_EQ(error_of([&] { backup::execute_restore(db->url(), dir, "backup-pw"); }),
              "the backup path is not a regular file: " + dir);

    const auto big = dir + "/big.sql.enc";
    backup::encrypt_gzip_file_to_envelope(
        gzip_file(dir, "big.sql", "-- PostgreSQL database dump\n" + std::string(200000, '-')), big,
        "backup-pw");
    const std::string limit =
        "the backup expands beyond the restore staging limit of 100000 bytes "
        "(KORVANE_RESTORE_MAX_STAGED_BYTES)";
    {
        testsupport::ScopedEnv cap("KORVANE_RESTORE_MAX_STAGED_BYTES", "100000");
        const auto e = error_of([&] { backup::execute_restore(db->url(), big, "backup-pw"); });
        EXPECT_NE(e.find(limit), std::string::npos) << e;
    }
    EXPECT_TRUE(files_in(tmp).empty());
}

// Only the server's user can read a backup or list the folder: a folder it
// makes, or one of its own left open by an earlier version.
TEST_F(BackupFixture, BackupFilesArePrivate) {
    const auto open_folder = dir + "/open";
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    for (const auto& folder : {dir + "/new/nested", open_folder}) {
        SCOPED_TRACE(folder);
        const auto file = backup::execute_backup(db->url(), folder, "backup-pw", std::nullopt);
        EXPECT_EQ(testsupport::file_mode(file.path), 0600u);
        EXPECT_EQ(testsupport::file_mode(folder), 0700u);
    }
    EXPECT_EQ(testsupport::file_mode(dir + "/new"), 0700u);
    // A folder shared with other files keeps its mode; the backup does not.
    const auto shared = dir + "/shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    write_file(shared + "/notes.txt", "someone else's");
    const auto file = backup::execute_backup(db->url(), shared, "backup-pw", std::nullopt);
    EXPECT_EQ(testsupport::file_mode(file.path), 0600u);
    EXPECT_EQ(testsupport::file_mode(shared), 0755u);
    const auto gz = gzip_file(dir, "hand.sql", "CREATE TABLE t ();\n");
    backup::encrypt_gzip_file_to_envelope(gz, dir + "/hand.sql.enc", "pw");
    EXPECT_EQ(testsupport::file_mode(dir + "/hand.sql.enc"), 0600u);
}

TEST_F(BackupFixture, ConversionsAndLabels) {
    const auto gz = gzip_file(dir, "dump.sql", std::string(100000, 'q') + "INSERT INTO x\n");
    const auto env = dir + "/dump.sql.enc";
    const std::map<std::string, std::string> pass = {{"KORVANE_BACKUP_PASS", "pw"}};
    auto r = run_ostrel({"backup-encrypt-file", gz, env}, pass);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(line_ending(r.out, "dump.sql.enc"), env);
    const auto back = dir + "/back.sql.gz";
    r = run_ostrel({"backup-decrypt-file", env, back}, pass);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(back), read_file(gz));
    EXPECT_EQ(testsupport::file_mode(back), 0600u);

    write_file(dir + "/taken", "keep me");
    const auto one_byte = dir + "/one";
    write_file(one_byte, "x");
    const auto notgz = dir + "/notgz";
    write_file(notgz, "plain text");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string text;
        std::string no_output;
    };
    const Case cases[] = {
        {{"backup-decrypt-file", env, dir + "/w.gz"},
         {{"KORVANE_BACKUP_PASS", "nope"}},
         "Error: decryption failed: " + std::string(crypto::backup_envelope::kAuthFailed),
         dir + "/w.gz"},
        {{"backup-encrypt-file", notgz, dir + "/n.enc"},
         pass,
         "Error: input is not gzip; refusing to envelope it",
         dir + "/n.enc"},
        {{"backup-encrypt-file", one_byte, dir + "/o.enc"},
         pass,
         "Error: read input magic: ",
         dir + "/o.enc"},
        {{"backup-encrypt-file", gz, dir + "/taken"},
         pass,
         "Error: output " + dir + "/taken already exists",
         ""},
        {{"backup-decrypt-file", env, dir + "/e.gz"},
         {},
         "Error: KORVANE_BACKUP_PASS is required",
         dir + "/e.gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto res = run_ostrel(c.args, c.env);
        EXPECT_EQ(res.exit_code, 1);
        EXPECT_NE(res.out.find(c.text), std::string::npos) << res.out;
        if (!c.no_output.empty()) {
            EXPECT_FALSE(fs::exists(c.no_output));
        }
    }
    EXPECT_EQ(read_file(dir + "/taken"), "keep me");

    // A cut envelope leaves no output.
    const auto cut = dir + "/cut.enc";
    write_file(cut, read_file(env).substr(0, 36 + 4 + 10));
    EXPECT_EQ(error_of([&] { backup::decrypt_envelope_to_gzip_file(cut, dir + "/cut.gz", "pw"); }),
              "decryption failed: truncated backup: incomplete frame");
    EXPECT_FALSE(fs::exists(dir + "/cut.gz"));

    for (const char* label : {"a b", "", "a/b"}) {
        auto res = run_ostrel({"backup", "--label", label}, testsupport::base_env(db->url()));
        EXPECT_EQ(res.exit_code, 1);
        EXPECT_NE(res.out.find("Error: backup label must be non-empty [A-Za-z0-9_-]"),
                  std::string::npos)
            << res.out;
    }
    auto ok = run_ostrel({"backup", "--label", "pre-Deploy_1"}, testsupport::base_env(db->url()),
                         std::chrono::seconds(120));
    EXPECT_EQ(ok.exit_code, 0) << ok.out;
    EXPECT_NE(line_ending(ok.out, ".sql.enc").find("/pre-Deploy_1-"), std::string::npos);

    backup::update_config(*db->pool(), dir, false, 24, 7, std::nullopt, std::nullopt);
    auto other_ca = testsupport::base_env(db->url());
    other_ca["KORVANE_CA_KEY_PASSPHRASE"] = "another";
    auto no_pass = run_ostrel({"backup"}, other_ca);
    EXPECT_EQ(no_pass.exit_code, 1);
    EXPECT_NE(no_pass.out.find("no backup passphrase configured - set one in Settings → Backup"),
              std::string::npos);
}

TEST(BackupTools, StandInsSeeTheirInvocationAndFailCleanly) {
    const auto tools = scratch_dir("tools");
    const auto seen = tools + "/seen";
    write_script(tools, "pg_dump",
                 "printf '%s\\n' \"$@\" > " + seen + ".args\nenv > " + seen +
                     ".env\necho 'CREATE TABLE t();'\n");
    const backup::ToolSearch search{{tools}};
    EXPECT_EQ(backup::resolve_tool("pg_dump", search), tools + "/pg_dump");
    EXPECT_EQ(backup::missing_backup_tools(search), std::vector<std::string>{"psql"});
    EXPECT_EQ(backup::missing_backup_tools(backup::ToolSearch{{}}),
              (std::vector<std::string>{"pg_dump", "psql"}));

    const std::string url =
        "postgresql://ostrel:top%2Fsecret@127.0.0.1:1/korvane?password=p2&sslmode=disable";
    const auto out = scratch_dir();
    const auto file = backup::execute_backup(url, out, "pw", std::nullopt, search);
    EXPECT_EQ(read_file(seen + ".args"),
              "postgresql://ostrel@127.0.0.1:1/korvane?sslmode=disable\n--no-owner\n"
              "--no-privileges\n--clean\n--if-exists\n-n\npublic\n");
    const auto env = read_file(seen + ".env");
    EXPECT_NE(env.find("PGPASSWORD=p2\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("KORVANE_TEST_PG_ADMIN_URL"), std::string::npos);
    EXPECT_TRUE(fs::exists(file.path));

    // A failing dump: its standard error in the text and no file at all.
    write_script(tools, "pg_dump", "echo partial; echo boom >&2; exit 1\n");
    const auto failed = scratch_dir();
    EXPECT_EQ(error_of([&] { backup::execute_backup(url, failed, "pw", std::nullopt, search); }),
              "pg_dump failed: boom\n");
    EXPECT_TRUE(files_in(failed).empty());

    // Missing from every candidate and from PATH: the spawn context. A
    // pg_dump planted in the working directory is never run.
    const auto cwd = scratch_dir("cwd");
    write_script(cwd, "pg_dump", "touch " + cwd + "/ran\n");
    const auto old = fs::current_path();
    fs::current_path(cwd);
    {
        const auto path_value = ".:" + failed;
        testsupport::ScopedEnv path("PATH", path_value.c_str());
        const auto found = backup::resolve_tool("pg_dump");
        EXPECT_TRUE(!found || found->rfind("/usr/", 0) == 0) << *found;
        const auto e = error_of([&] {
            backup::execute_backup(url, failed, "pw", std::nullopt, backup::ToolSearch{{}});
        });
        EXPECT_EQ(e.rfind("pg_dump spawn failed - is postgresql-client installed?: ", 0), 0u) << e;
    }
    fs::current_path(old);
    EXPECT_FALSE(fs::exists(cwd + "/ran"));
    EXPECT_TRUE(files_in(failed).empty());
}

}  // namespace
