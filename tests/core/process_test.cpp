/*
 * Runs real programs through run_process and checks what comes back: exit code or signal, captured
 * output, truncation and timeout flags, or the error thrown when nothing can be started. The tests
 * about descendants have the script report a pid and then look that pid up in /proc, so they need
 * Linux and common command-line tools. Those lookups poll with a bound, because a process that has
 * ended stays visible until its parent reaps it. The last test calls adopt_orphans, after which
 * orphans become children of the test process itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/process.hpp"

using core::ProcessOptions;
using core::run_process;
using namespace std::chrono_literals;

namespace {

// True once the process is gone or only a zombie awaiting its reaper.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the end. In "42 (a) b) Z 1" the last ")" is followed by a space and then the state
    // letter Z.
    const auto close = text.rfind(')');
    // An entry that vanishes between open and read gives no ")" and counts as not gone yet; a
    // caller that polls sees the missing file on its next turn.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

TEST(Process, ReportsExitStatusSignalAndBothStreams) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<int> exit_code, signal;
        std::string out, err;
    } cases[] = {
        {{"echo", "hello", "two words"}, 0, {}, "hello two words\n", ""},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, {}, "out\n", "err\n"},
        {{"sh", "-c", "kill -TERM $$"}, {}, SIGTERM, "", ""},
        {{"/bin/false"}, 1, {}, "", ""},
        // Arguments reach the program as they are, never through a shell.
        {{"printf", "%s|", "$(id)", "a;b", "*"}, 0, {}, "$(id)|a;b|*|", ""},
    };
    for (const auto& c : cases) {
        const auto r = run_process(c.argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back();
        EXPECT_EQ(r.signal, c.signal) << c.argv.back();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // An empty optional never equals 0, so the row ended by SIGTERM expects succeeded() to be
        // false, just like the rows with codes 3 and 1.
        EXPECT_EQ(r.succeeded(), c.exit_code == 0);
    }
}

TEST(Process, ChildSeesOnlyTheMinimalEnvironment) {
    ::setenv("KORVANE_TEST_PARENT_SECRET", "do-not-pass", 1);
    ProcessOptions opts;
    opts.env = {{"HOOK_EVENT", "renewal"}, {"LANG", "C"}};
    const auto r = run_process({"env"}, opts);
    ::unsetenv("KORVANE_TEST_PARENT_SECRET");
    ASSERT_TRUE(r.succeeded()) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(0, line.find('=')));
    std::sort(names.begin(), names.end());
    // PATH is not in opts.env, so run_process must add it. Comparing the whole sorted list makes
    // any further inherited variable fail the test, not just the one set above.
    EXPECT_EQ(names, (std::vector<std::string>{"HOOK_EVENT", "LANG", "PATH"}));
    EXPECT_NE(r.out.find("HOOK_EVENT=renewal\n"), std::string::npos);
    EXPECT_NE(r.out.find("LANG=C\n"), std::string::npos);  // the caller's value wins
    EXPECT_EQ(r.out.find("do-not-pass"), std::string::npos);
}

TEST(Process, StandardInputIsEmptyAndDescriptorsDoNotLeak) {
    // Without arguments cat copies its input until end of file, so it ends with no output only if
    // the child's input is at its end from the start.
    const auto r = run_process({"cat"});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "");

    // F_DUPFD returns the lowest free descriptor from 57 up and leaves close-on-exec off, so the
    // copy would survive into the child unless run_process deals with it. The high number keeps it
    // apart from the low ones that ls has open itself.
    const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);
    ASSERT_GE(leaked, 57);
    const auto fds = run_process({"ls", "/proc/self/fd"});
    ::close(leaked);
    EXPECT_TRUE(fds.succeeded());
    EXPECT_EQ(fds.out.find(std::to_string(leaked)), std::string::npos) << fds.out;
}

TEST(Process, OutputIsCappedWhileTheChildRunsToTheEnd) {
    ProcessOptions opts;
    // The limit applies to each stream by itself: 300000 bytes on standard output are cut to 1000,
    // while 5 bytes on standard error stay whole. Those 5 bytes are written after the first head
    // has ended, so they also show that the excess was drained and did not block the child.
    opts.output_limit = 1000;
    const auto r =
        run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 5 /dev/zero >&2"}, opts);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.out_truncated);
    EXPECT_EQ(r.err.size(), 5u);
    EXPECT_FALSE(r.err_truncated);
}

TEST(Process, DeadlineKillsTheWholeProcessGroup) {
    ProcessOptions opts;
    opts.timeout = 300ms;
    // The shell reports its background child, then both would sleep on.
    const auto r = run_process({"sh", "-c", "sleep 60 & echo $!; wait"}, opts);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.signal, SIGKILL);
    // The script prints $!, the pid of the background sleep, and stoi stops at the newline.
    // Killing the shell alone would leave this process running.
    const pid_t grandchild = std::stoi(r.out);
    bool reaped = false;
    // 500 turns of 10 ms make about 5 s, far less than the 60 s sleep, so the process cannot pass
    // by ending on its own.
    for (int i = 0; i < 500 && !reaped; ++i) {  // bounded wait for init to reap it
        reaped = gone(grandchild);
        if (!reaped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reaped) << "descendant " << grandchild << " survived the deadline";
}

TEST(Process, ExitIsNotHeldUpByADescendantKeepingThePipe) {
    ProcessOptions opts;
    // The deadline is shorter than the 60 s sleep, so a run that waited for the background process
    // would come back with timed_out set.
    opts.timeout = 30s;
    const auto r = run_process(
        {"sh", "-c", "echo started; sleep 60 >/dev/null 2>&1 & exec 1>&-; exit 0"}, opts);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "started\n");
}

TEST(Process, RefusesWhatCannotBeStarted) {
    const auto plain_file = std::filesystem::temp_directory_path() /
                            ("korvane-not-executable-" + std::to_string(::getpid()));
    std::ofstream(plain_file) << "echo never\n";
    // With no execute bit set for anyone, the start is refused even when the tests run as root.
    std::filesystem::permissions(
        plain_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ProcessOptions bad_env;
    // A name holding "=" cannot be told apart in an environment block: "A=B=x" reads as A with the
    // value "B=x".
    bad_env.env = {{"A=B", "x"}};
    const struct {
        std::vector<std::string> argv;
        ProcessOptions opts;
        std::string message;
    } cases[] = {
        {{}, {}, "no program given"},
        {{"korvane-no-such-program-x"}, {}, "start korvane-no-such-program-x: not found in PATH"},
        {{"/nonexistent/tool"}, {}, "start /nonexistent/tool: No such file or directory"},
        {{plain_file.string()}, {}, "start " + plain_file.string() + ": Permission denied"},
        {{"echo", std::string("a\0b", 3)}, {}, "start echo: argument holds a NUL byte"},
        {{"echo"}, bad_env, "start echo: invalid environment variable name or value"},
    };
    // A name without a slash is looked up in PATH and has its own message, while a path reports
    // the system's error text. The NUL row gives its length of 3 explicitly, since the literal
    // would otherwise end at "a".
    for (const auto& c : cases) {
        try {
            run_process(c.argv, c.opts);
            ADD_FAILURE() << c.message;
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    std::filesystem::remove(plain_file);
}

TEST(Process, ConcurrentRunsKeepTheirOwnOutput) {
    std::vector<std::string> outs(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &outs] {
            std::string all;
            for (int k = 0; k < 10; ++k) all += run_process({"echo", std::to_string(i)}).out;
            // Each thread writes only its own slot of a vector sized beforehand, so no lock is
            // needed as long as nothing resizes it before the joins.
            outs[static_cast<std::size_t>(i)] = all;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        std::string want;
        for (int k = 0; k < 10; ++k) want += std::to_string(i) + "\n";
        EXPECT_EQ(outs[static_cast<std::size_t>(i)], want);
    }
}

namespace {

// The pid a program printed first, once it is gone or a zombie.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {  // bounded wait for a reaper
        if (gone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    // Returns -1 when the process is gone or its entry is too short, which callers must tell apart
    // from a real parent.
    if (close == std::string::npos || close + 4 > text.size()) return -1;
    // Skips ")", a space, the state letter and another space: in "42 (sh) S 17 42" the number read
    // is 17.
    return static_cast<pid_t>(std::stol(text.substr(close + 4)));
}

}  // namespace

TEST(Process, DeadlineKillsEveryDescendantAlsoThoseThatLeftTheSession) {
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        // A new session in the foreground: the program waits for it.
        {"setsid", "setsid sh -c 'echo $$; exec sleep 60'"},
        // A new session whose parent is gone at once: an orphan.
        {"setsid -f", "setsid -f sh -c 'echo $$; exec sleep 60'; sleep 60"},
        // A subshell that leaves its background child behind.
        {"subshell", "(setsid sleep 60 & echo $!); sleep 60"},
    };
    for (const auto& c : cases) {
        ProcessOptions opts;
        opts.timeout = 500ms;
        // setsid also puts the process in a new process group, so a signal sent to the program's
        // own group would miss it. The exec in the first two scripts keeps the printed pid valid
        // for the sleep.
        const auto r = run_process({"sh", "-c", c.script}, opts);
        EXPECT_TRUE(r.timed_out) << c.name;
        EXPECT_EQ(r.signal, SIGKILL) << c.name;
        // stoi throws on empty text, so the test stops here if no pid was printed.
        ASSERT_FALSE(r.out.empty()) << c.name;
        const pid_t left = std::stoi(r.out);
        const bool ended = ends_soon(left);
        EXPECT_TRUE(ended) << c.name << ": descendant " << left << " survived the deadline";
        // Keeps a failed case from leaving a sleeper behind for the rest of its 60 s.
        if (!ended) ::kill(left, SIGKILL);
    }
}

// Once this process adopts orphans, what a program leaves behind is its
// child until it ends and is reaped here, while the programs it waits for
// keep their own exit status.
TEST(Process, AdoptedOrphansAreReapedAndOwnChildrenKeepTheirStatus) {
    ASSERT_TRUE(core::adopt_orphans());
    const auto dir =
        std::filesystem::temp_directory_path() / ("korvane-orphans-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    constexpr int kThreads = 4;
    constexpr int kRuns = 5;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::optional<int>>> codes(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &codes, &dir] {
            for (int k = 0; k < kRuns; ++k) {
                const auto file = dir / (std::to_string(t) + "-" + std::to_string(k));
                // setsid -f forks, so the inner shell loses its parent at once, records its pid
                // and sleeps on for 1 s. The outer shell exits with 7, a code that would be lost
                // if the reaping of orphans collected this child first.
                const std::string script = "setsid -f sh -c 'echo $$ > " + file.string() +
                                           "; exec sleep 1'; sleep 0.05; exit 7";
                codes[static_cast<std::size_t>(t)].push_back(
                    run_process({"sh", "-c", script}).exit_code);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& per_thread : codes)
        for (const auto& code : per_thread) EXPECT_EQ(code, 7);

    std::vector<pid_t> orphans;
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kRuns; ++k) {
            const auto file = dir / (std::to_string(t) + "-" + std::to_string(k));
            pid_t pid = 0;
            // The redirection creates the file before echo fills it, so an empty file is possible;
            // pid then stays 0 and the loop tries again, for about 2 s.
            for (int i = 0; i < 200 && pid == 0; ++i) {
                std::ifstream in(file);
                if (!(in >> pid)) std::this_thread::sleep_for(10ms);
            }
            ASSERT_GT(pid, 0) << file;
            orphans.push_back(pid);
        }
    }
    for (const pid_t pid : orphans) {
        const pid_t parent = parent_of(pid);
        // An orphan that has already been reaped has no parent to check; one that still exists
        // must belong to this process.
        if (parent != -1) {
            EXPECT_EQ(parent, ::getpid()) << "orphan " << pid;
        }
    }
    for (const pid_t pid : orphans) {
        bool reaped = false;
        for (int i = 0; i < 500 && !reaped; ++i) {  // it sleeps 1 s, the reaper looks each second
            // Looks for the /proc entry itself instead of calling gone(), because a zombie would
            // satisfy gone() while its entry disappears only once it is reaped.
            reaped = !std::filesystem::exists("/proc/" + std::to_string(pid));
            if (!reaped) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(reaped) << "orphan " << pid << " was never reaped";
    }
    std::filesystem::remove_all(dir);
}
