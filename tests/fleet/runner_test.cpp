// The local scanner runner: where the program is found, and what one run
// gives for each way a program can end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scoped_env.hpp"
#include "fleet/vesko.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using vesko::OstrelVesko;
using vesko::VeskoError;
using vesko::VeskoErrorKind;

// A directory that lives as long as the object. Tests declare it first, so it is destroyed last,
// after the scoped environment and working directory that point into it.
class TempDir {
  public:
    TempDir() {
        // A writable array, because mkdtemp puts the chosen name over the X's. It creates the
        // directory for the owner alone, mode 0700.
        char tmpl[] = "/tmp/korvane-runner-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error code keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Writes a shell script and creates the directories above it; an existing file is overwritten. The
// stream is closed before the chmod, so the script is not open for writing when it is run.
fs::path write_script(const fs::path& p, const std::string& body, mode_t mode = 0755) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs from `dir` while it lives.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    // Has to happen before the directory is removed, which holds as long as this is declared after
    // the TempDir.
    ~ScopedCwd() { fs::current_path(old_); }

  private:
    fs::path old_;
};

// Runs a program that is expected to fail and hands back its error for the caller to check. The
// scripts given to it ignore the arguments.
VeskoError run_failing(const fs::path& program,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    try {
        OstrelVesko{program}.exec({"scan", "h", "-p", "1", "-f", "json"}, timeout);
    } catch (const VeskoError& e) {
        return e;
    }
    ADD_FAILURE() << "the run succeeded";
    // Reached only when the run succeeded; the failure is already recorded, and this merely gives
    // the caller a value to go on with.
    return VeskoError::not_found();
}

// Once VESKO_PATH is set, nothing else is searched, even if its value is of no use. A good program
// stays on PATH throughout, so a fallback would show up as a result.
TEST(Discover, VeskoPathIsTheOnlyCandidate) {
    TempDir t;
    auto on_path = write_script(t.path() / "bin" / "vesko", "exit 0");
    ScopedEnv path("PATH", (t.path() / "bin").c_str());
    {
        ScopedEnv v("VESKO_PATH", t.path().c_str());  // a directory
        EXPECT_FALSE(OstrelVesko::discover());
    }
    {
        ScopedEnv v("VESKO_PATH", (t.path() / "missing").c_str());
        EXPECT_FALSE(OstrelVesko::discover());
    }
    {
        // Empty still counts as set, so PATH is not tried.
        ScopedEnv v("VESKO_PATH", "");
        EXPECT_FALSE(OstrelVesko::discover());
    }
    {
        // Null means unset, unlike the empty string above, and only now does the PATH search run.
        ScopedEnv v("VESKO_PATH", nullptr);
        auto found = OstrelVesko::discover();
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, on_path);
        EXPECT_EQ(found->timeout, std::chrono::seconds(30));
    }
}

// Discovery does not ask for the execute bit. With mode 0644 the file is found, and the error
// appears only when it is started.
TEST(Discover, ANonExecutableFileIsFoundAndFailsAsIo) {
    TempDir t;
    auto p = write_script(t.path() / "vesko", "echo '{}'", 0644);
    ScopedEnv v("VESKO_PATH", p.c_str());
    auto found = OstrelVesko::discover();
    ASSERT_TRUE(found);
    auto e = run_failing(found->path);
    EXPECT_EQ(e.vesko_kind(), VeskoErrorKind::Io);
    EXPECT_EQ(std::string(e.what()).rfind("Vesko io error: ", 0), 0u) << e.what();
}

// Covers a file writable by everyone (0777) and one writable by its group (0775), each named
// directly and then reachable by search.
TEST(Discover, AFileOthersCanChangeIsNeverRun) {
    TempDir t;
    auto marker = t.path() / "ran";
    for (mode_t mode : {mode_t(0777), mode_t(0775)}) {
        auto p = write_script(t.path() / "vesko", "touch " + marker.string(), mode);
        ::chmod(p.c_str(), mode);  // past the umask
        {
            ScopedEnv v("VESKO_PATH", p.c_str());
            EXPECT_FALSE(OstrelVesko::discover()) << std::oct << mode;
        }
        {
            ScopedEnv v("VESKO_PATH", nullptr);
            ScopedEnv path("PATH", t.path().c_str());
            ScopedCwd cwd(t.path());
            auto found = OstrelVesko::discover();
            // Another vesko on the machine may be found here, so the test asks only that it is not
            // this one. PATH and the working directory both lead to it.
            EXPECT_TRUE(!found || found->path != p) << std::oct << mode;
        }
    }
    // The script would create this file, so its absence shows that discovery did not start the
    // program to try it out.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(Discover, PathSearchPrefersVesko) {
    TempDir t;
    ScopedEnv v("VESKO_PATH", nullptr);
    auto amd64 = write_script(t.path() / "b" / "vesko-linux-amd64", "exit 0");
    // "a" does not exist and comes first, so a missing PATH entry must be passed over.
    ScopedEnv path("PATH", ((t.path() / "a").string() + ":" + (t.path() / "b").string()).c_str());
    auto found = OstrelVesko::discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, amd64);
    // Now both names lie in the same directory, and the plain one wins.
    auto plain = write_script(t.path() / "b" / "vesko", "exit 0");
    found = OstrelVesko::discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, plain);
}

TEST(Discover, WalksUpFromTheWorkingDirectory) {
    TempDir t;
    ScopedEnv v("VESKO_PATH", nullptr);
    // Points at a directory that does not exist, leaving the walk upwards as the only way to find
    // anything.
    ScopedEnv path("PATH", (t.path() / "nobin").c_str());
    auto far = write_script(t.path() / "vesko-linux-amd64", "exit 0");
    fs::create_directories(t.path() / "x" / "y" / "z");
    ScopedCwd cwd(t.path() / "x" / "y" / "z");
    auto found = OstrelVesko::discover();
    ASSERT_TRUE(found);
    // Compared in canonical form, so a symlink or dots in either path make no difference.
    EXPECT_EQ(fs::canonical(found->path), fs::canonical(far));
    // vesko/vesko two levels up is nearer than the amd64 file further up.
    auto nearer = write_script(t.path() / "x" / "vesko" / "vesko", "exit 0");
    found = OstrelVesko::discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(fs::canonical(found->path), fs::canonical(nearer));
}

TEST(Exec, EachEndingGivesItsError) {
    TempDir t;
    struct Case {
        const char* name;
        std::string body;
        VeskoErrorKind kind;
        std::string text;  // exact, or a prefix when it ends in "*"
    };
    // Spaces before a JSON document are allowed, so after 1,100,000 of them "{}" would still
    // parse; only the size limit can refuse this output.
    const std::string big = "head -c 1100000 /dev/zero | tr '\\0' ' '; echo '{}'";
    // The Exit texts are exact: stderr is appended as it came, newline included. A program killed
    // by a signal has no exit code and is reported as -1, here with nothing after the colon.
    // "two_docs" has a second value after a complete one, and "not_scan" is valid JSON of the
    // wrong shape.
    const Case cases[] = {
        {"exit2", "printf 'boom line\\n' >&2; exit 2", VeskoErrorKind::Exit,
         "Vesko exited with code 2: boom line\n"},
        {"signal", "kill -9 $$", VeskoErrorKind::Exit, "Vesko exited with code -1: "},
        {"empty", "exit 0", VeskoErrorKind::Parse, "Vesko output parse failed: *"},
        {"two_docs", "echo '{} 1'", VeskoErrorKind::Parse, "Vesko output parse failed: *"},
        {"not_scan", "echo '\"text\"'", VeskoErrorKind::Parse, "Vesko output parse failed: *"},
        {"too_big", big, VeskoErrorKind::Parse, "Vesko output parse failed: output exceeds*"},
    };
    for (const auto& c : cases) {
        auto p = write_script(t.path() / c.name, c.body);
        auto e = run_failing(p);
        EXPECT_EQ(e.vesko_kind(), c.kind) << c.name << ": " << e.what();
        if (c.text.back() == '*') {
            // Drops the "*" and compares the start only, as the rest is the parser's own wording.
            EXPECT_EQ(std::string(e.what()).rfind(c.text.substr(0, c.text.size() - 1), 0), 0u)
                << c.name << ": " << e.what();
        } else {
            EXPECT_EQ(e.what(), c.text) << c.name;
        }
    }
}

TEST(Exec, TheDeadlineKillsTheProgram) {
    TempDir t;
    auto pidfile = t.path() / "pid";
    // With exec, sleep takes over the shell's process id, so the number in the file is that of the
    // process that has to die.
    auto p = write_script(t.path() / "slow", "echo $$ > " + pidfile.string() + "; exec sleep 30");
    const auto started = std::chrono::steady_clock::now();
    auto e = run_failing(p, std::chrono::milliseconds(300));
    // Well below the 30 s of the sleep, so the call cannot have waited for the program to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(e.vesko_kind(), VeskoErrorKind::Timeout);
    // 300 ms is given in milliseconds, while the whole 30 seconds below are given as "30s".
    EXPECT_STREQ(e.what(), "Vesko timed out after 300ms");
    EXPECT_EQ(VeskoError::timeout(std::chrono::seconds(30)).what(),
              std::string("Vesko timed out after 30s"));
    auto pid = std::stoi(slurp(pidfile));
    // Reaped or at least gone: signal 0 finds no such process.
    for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) ::usleep(20000);
    // Signal 0 also reaches a process that has ended but is not yet reaped, so the loop allows 50
    // × 20 ms = 1 s for that.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Exec, ArgumentsPassUnchangedAndSecretsStayHome) {
    TempDir t;
    auto args = t.path() / "args";
    auto env = t.path() / "env";
    // One argument per line shows where each began and ended. The script then saves its
    // environment and prints a small scan result, so that exec succeeds.
    auto p = write_script(t.path() / "echoer", "for a in \"$@\"; do echo \"$a\"; done > " +
                                                   args.string() + "; env > " + env.string() +
                                                   "; echo '{\"target\":\"x\",\"port\":-1}'");
    // Both secrets are set in the test's own process, so a child that simply inherited the
    // environment would write them to the file.
    ScopedEnv pass("KORVANE_CA_KEY_PASSPHRASE", "hunter2-passphrase");
    ScopedEnv url("DATABASE_URL", "postgres://u:secretpw@db/x");
    // -1 looks like an option but must arrive as the value after -p.
    for (int port : {8443, -1}) {
        auto r = OstrelVesko{p}.exec(vesko::scan_command("Host.Example", port));
        EXPECT_EQ(r.port, -1);
        EXPECT_EQ(slurp(args), "scan\nHost.Example\n-p\n" + std::to_string(port) + "\n-f\njson\n");
    }
    auto e = slurp(env);
    EXPECT_EQ(e.find("hunter2-passphrase"), std::string::npos);
    EXPECT_EQ(e.find("secretpw"), std::string::npos);
}

TEST(ScanCommand, RefusesHostsTheScannerWouldMisread) {
    // A leading dash would be read as an option; the others hold blanks or control characters, the
    // last a no-break space in UTF-8. The literals are split because "b" is a hex digit and would
    // become part of the escape before it.
    for (const char* host : {"", "-x.example.localhost", "--help", "a b", "a\tb", "a\nb",
                             "a\x01"
                             "b",
                             "a\xc2\xa0"
                             "b"}) {
        try {
            vesko::scan_command(host, 443);
            ADD_FAILURE() << "accepted " << host;
        } catch (const VeskoError& e) {
            EXPECT_EQ(e.vesko_kind(), VeskoErrorKind::Io) << host;
            EXPECT_EQ(std::string(e.what()).rfind("Vesko io error: refused", 0), 0u) << e.what();
        }
    }
    // Letters outside ASCII are no reason to refuse; the host follows "scan" unchanged.
    EXPECT_EQ(vesko::scan_command("bücher.example", 443)[1], "bücher.example");
}

}  // namespace
