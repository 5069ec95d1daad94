/*
 * Exercises the hook runner with real child processes: small shell scripts are written to a
 * temporary directory, run, and judged by the outcome variant returned and by the files they leave
 * behind. The helpers that split words, spot URLs and shorten UTF-8 text are checked on literal
 * input. Log lines are tested by passing outcomes to log_outcome while a LogCapture is alive. The
 * bounded runner is tested by holding its tasks on a condition variable until the test releases
 * them.
 */
#include "activity/hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/activity_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using testactivity::LogCapture;
using testactivity::TempDir;
using testactivity::write_file;

TEST(HookWords, SplitAtUnicodeWhiteSpaceWithoutQuoting) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    // Quotes do not group words and $HOME, *.txt and >out stay literal, so an argument can never
    // contain a space. A blank line yields no words at all.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"/bin/notify  a\tb", {"/bin/notify", "a", "b"}},
        {"notify \"two words\"", {"notify", "\"two", "words\""}},
        {"a\u00a0b\u2003c", {"a", "b", "c"}},  // no-break and em space
        {"  lead trail  ", {"lead", "trail"}},
        {"$HOME *.txt >out", {"$HOME", "*.txt", ">out"}},
    };
    for (const auto& c : cases) EXPECT_EQ(hooks::split_words(c.line), c.words) << c.line;
}

// The :// sequence decides, wherever it stands: "x :// y" passes without being a valid URL, and
// "http:/x" fails for want of a slash.
TEST(HookWords, UrlLike) {
    EXPECT_TRUE(hooks::is_url_like("https://hooks.example/x"));
    EXPECT_TRUE(hooks::is_url_like("  x :// y  "));
    EXPECT_FALSE(hooks::is_url_like("/usr/local/bin/notify --flag"));
    EXPECT_FALSE(hooks::is_url_like("http:/x"));
}

TEST(RunHook, ProgramGetsExactArgumentsAndOnlyAMinimalEnvironment) {
    TempDir dir;
    const auto script = dir.path() + "/hook.sh";
    const auto out = dir.path() + "/out";
    // The script writes the argument count, both arguments and the event, then appends the names
    // of its environment variables, so one file serves both checks.
    write_file(script,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$#\" \"$1\" \"$2\" \"$KORVANE_EVENT\" > " +
                   out +
                   "\n"
                   "env | cut -d= -f1 | sort >> " +
                   out + "\n",
               true);
    // Something secret in our own environment must not reach the hook.
    testactivity::ScopedEnv secret("DATABASE_URL", "postgresql://u:pw@db/x");
    testactivity::ScopedEnv pass("KORVANE_CA_KEY_PASSPHRASE", "hunter2");
    // The line splits into the script path, one and "two, so the script sees two arguments and the
    // quote mark arrives as part of the second.
    auto outcome =
        hooks::run_hook(10s, script + " \t one  \"two", {{"KORVANE_EVENT", "{\"a\":1}"}});
    ASSERT_TRUE(std::holds_alternative<hooks::Succeeded>(outcome));
    const auto text = testactivity::read_file(out);
    // Cuts the text after the line with the first brace, which is the event, so the variable names
    // below it stay out of the exact comparison.
    EXPECT_EQ(text.substr(0, text.find("\n", text.find("{")) + 1), "2\none\n\"two\n{\"a\":1}\n");
    EXPECT_EQ(text.find("DATABASE_URL"), std::string::npos) << text;
    EXPECT_EQ(text.find("KORVANE_CA_KEY_PASSPHRASE"), std::string::npos) << text;
    EXPECT_NE(text.find("PATH"), std::string::npos);
}

TEST(RunHook, Outcomes) {
    TempDir dir;
    const auto fail = dir.path() + "/fail.sh";
    // The script sends 2000 x characters to stderr and 512 are expected back: long error output is
    // cut, and exit code 3 still comes through.
    write_file(fail, "#!/bin/sh\nhead -c 2000 /dev/zero | tr '\\0' x >&2\nexit 3\n", true);
    auto outcome = hooks::run_hook(10s, fail, {});
    ASSERT_TRUE(std::holds_alternative<hooks::ExitedNonZero>(outcome));
    const auto& nz = std::get<hooks::ExitedNonZero>(outcome);
    EXPECT_EQ(nz.code, 3);
    EXPECT_EQ(nz.stderr_text, std::string(512, 'x'));

    const auto killed = dir.path() + "/killed.sh";
    write_file(killed, "#!/bin/sh\nkill -9 $$\n", true);
    outcome = hooks::run_hook(10s, killed, {});
    ASSERT_TRUE(std::holds_alternative<hooks::ExitedNonZero>(outcome));
    // A process ended by a signal has no exit code, so it counts as a non-zero exit with the code
    // left empty.
    EXPECT_EQ(std::get<hooks::ExitedNonZero>(outcome).code, std::nullopt);

    outcome = hooks::run_hook(10s, dir.path() + "/missing", {});
    ASSERT_TRUE(std::holds_alternative<hooks::SpawnFailed>(outcome));
    EXPECT_NE(std::get<hooks::SpawnFailed>(outcome).error.find("No such file"), std::string::npos)
        << std::get<hooks::SpawnFailed>(outcome).error;

    EXPECT_TRUE(std::holds_alternative<hooks::NoCommand>(hooks::run_hook(10s, " \t ", {})));
}

TEST(RunHook, HangingHookIsKilledAndLoggedWithTheThirtySecondLimit) {
    TempDir dir;
    const auto hang = dir.path() + "/hang.sh";
    write_file(hang, "#!/bin/sh\nsleep 60\n", true);
    // A short limit stands in for the 30 s one; the outcome is the same.
    auto outcome = hooks::run_hook(300ms, hang, {});
    ASSERT_TRUE(std::holds_alternative<hooks::TimedOut>(outcome));
    LogCapture log;
    hooks::log_outcome("notification", hang, outcome);
    const auto text = log.text();
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find("hook timed out and was killed"), std::string::npos) << text;
    // The figure stays 30 although this run was stopped after 300 ms, so it does not come from the
    // limit passed to run_hook.
    EXPECT_NE(text.find("timeout_secs=30"), std::string::npos) << text;
    EXPECT_NE(text.find("hook=notification"), std::string::npos) << text;
}

TEST(RunHook, LogLinesPerOutcome) {
    struct Case {
        hooks::HookOutcome outcome;
        std::string expect;  // empty: nothing logged
    };
    const std::vector<Case> cases = {
        {hooks::NoCommand{}, ""},
        {hooks::Succeeded{}, ""},
        {hooks::ExitedNonZero{3, "boom"}, "hook exited non-zero"},
        {hooks::SpawnFailed{"No such file or directory"}, "hook could not be executed"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps earlier lines out of the check that nothing was
        // logged.
        LogCapture log;
        hooks::log_outcome("notification", "notify", c.outcome);
        if (c.expect.empty())
            EXPECT_EQ(log.text(), "");
        else
            EXPECT_NE(log.text().find(c.expect), std::string::npos) << log.text();
    }
    LogCapture log;
    // The reason differs from the one in the table because a repeated refusal is not logged again,
    // which would leave this capture empty.
    hooks::log_outcome("notification", "notify", hooks::SpawnFailed{"gone"});
    EXPECT_NE(log.text().find("ERROR"), std::string::npos);
}

// A hook refused for the same reason at every event is logged once.
TEST(RunHook, ARefusedHookIsLoggedOnce) {
    LogCapture log;
    for (int i = 0; i < 3; ++i)
        hooks::log_outcome("notification", "notify", hooks::SpawnFailed{"refused once"});
    hooks::log_outcome("notification", "notify", hooks::SpawnFailed{"another reason"});
    const auto text = log.text();
    std::size_t errors = 0;
    for (auto at = text.find("ERROR"); at != std::string::npos; at = text.find("ERROR", at + 1))
        ++errors;
    // Three equal refusals give one line and the fourth call gives another, so a new reason is
    // logged even for the same hook and command.
    EXPECT_EQ(errors, 2u) << text;
}

// Folder hooks: a link may lead to another program of the folder, never out
// of it; run by root, the program runs as the hook user.
TEST(RunFolderHook, LinksStayInTheFolderAndRootDropsToTheHookUser) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // Under root the script runs as a different user, who must be able to write here. The umask
    // can take bits away from the mode given to mkdir, so chmod sets them again.
    const auto drop = dir.path() + "/out";
    ::mkdir(drop.c_str(), 0777);
    ::chmod(drop.c_str(), 0777);
    const auto hooks_dir = dir.path() + "/hooks";
    ::mkdir(hooks_dir.c_str(), 0755);
    write_file(hooks_dir + "/whoami", "#!/bin/sh\nid -u > " + drop + "/uid\n", true);
    // The first link is relative and stays in the folder, the second leaves it; only the first may
    // run.
    ASSERT_EQ(::symlink("whoami", (hooks_dir + "/alias").c_str()), 0);
    ASSERT_EQ(::symlink("/usr/bin/id", (hooks_dir + "/id").c_str()), 0);

    auto outcome = hooks::run_folder_hook(hooks_dir, 10s, "alias", {});
    ASSERT_TRUE(std::holds_alternative<hooks::Succeeded>(outcome))
        << (std::holds_alternative<hooks::SpawnFailed>(outcome)
                ? std::get<hooks::SpawnFailed>(outcome).error
                : "");
    // A process without root rights cannot switch to another user, so there the hook keeps the uid
    // of the test.
    EXPECT_EQ(testactivity::read_file(drop + "/uid"),
              ::geteuid() == 0 ? "65534\n" : std::to_string(::geteuid()) + "\n");

    outcome = hooks::run_folder_hook(hooks_dir, 10s, "id", {});
    ASSERT_TRUE(std::holds_alternative<hooks::SpawnFailed>(outcome));
    EXPECT_NE(std::get<hooks::SpawnFailed>(outcome).error.find("links out of the hooks folder"),
              std::string::npos);

    // With an unknown hook user the hook must be refused, not run as root after all. The case
    // arises only when the test itself runs as root.
    if (::geteuid() == 0) {
        testactivity::ScopedEnv user(hooks::kHookUserEnv, "no-such-hook-user");
        outcome = hooks::run_folder_hook(hooks_dir, 10s, "whoami", {});
        ASSERT_TRUE(std::holds_alternative<hooks::SpawnFailed>(outcome));
        EXPECT_NE(std::get<hooks::SpawnFailed>(outcome).error.find("hooks never run as root"),
                  std::string::npos);
    }
}

TEST(Utf8Prefix, ReplacesInvalidBytesAndCountsCharacters) {
    // The literal is split because c is a hex digit and would otherwise be read as part of the
    // \xff escape. The invalid byte becomes the three bytes of U+FFFD.
    EXPECT_EQ(hooks::utf8_prefix("ab\xff"
                                 "c",
                                 10),
              "ab\xEF\xBF\xBD"
              "c");
    // The limit counts characters: each é takes two bytes, so a limit of 2 keeps four of the six
    // bytes.
    EXPECT_EQ(hooks::utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

// A burst is cut at the runner's bounds: tasks past running + waiting are
// dropped (logged once per burst), and room comes back as tasks finish.
TEST(BoundedRunner, RunsAFewAtATimeAndDropsTheRestOfABurst) {
    LogCapture log;
    // Two tasks may run and three may wait, so five submits are accepted below and the sixth and
    // seventh are refused.
    hooks::BoundedRunner runner("notification", 2, 3);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int started = 0, finished = 0;
    // Each task blocks until release is set, so no slot comes free while the burst is being
    // submitted.
    const auto task = [&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        ++finished;
        cv.notify_all();
    };
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(runner.submit(task)) << i;
    EXPECT_FALSE(runner.submit(task));
    EXPECT_FALSE(runner.submit(task));
    {
        std::unique_lock lock(mu);
        // An accepted task need not have started yet, so the test waits until both running slots
        // are in use.
        cv.wait(lock, [&] { return started == 2; });
        EXPECT_EQ(started, 2);  // never more than two at once
        release = true;
        cv.notify_all();
        cv.wait(lock, [&] { return finished == 5; });
    }
    // Room returns once a finished task has been counted off.
    while (!runner.submit([] {})) std::this_thread::yield();
    const auto text = log.text();
    // find and rfind agree only when the text occurs once, or not at all, which the next check
    // rules out. Several refusals thus share one line.
    EXPECT_EQ(text.find("too many hooks at once"), text.rfind("too many hooks at once")) << text;
    EXPECT_NE(text.find("too many hooks at once; dropping until one finishes hook=notification"),
              std::string::npos)
        << text;
    // The number after dropped= is left open, because the retry loop may add refusals to the two
    // made on purpose.
    EXPECT_NE(text.find("hooks taken again after a burst hook=notification dropped="),
              std::string::npos)
        << text;
}

}  // namespace
