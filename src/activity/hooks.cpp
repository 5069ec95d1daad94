/*
 * Runs operator-configured hook commands under a time limit and reports how each went as a
 * HookOutcome value. A command line is split into words; run_folder_hook then checks the folder
 * and the program, swaps the identity when the process is root, and hands the words to run_words,
 * while run_hook goes there directly. log_outcome turns the result into log lines. Separately,
 * BoundedRunner queues tasks and runs them on a limited number of detached threads, with one mutex
 * guarding its counters and queue.
 */
#include "activity/hooks.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/overload.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace hooks {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::hooks";

}  // namespace

// Held by shared_ptr from the runner and from its detached threads, so a thread can finish its
// queue after the BoundedRunner is gone. The queue and the three counters change only under mu;
// the label and limits are set before the first thread starts and are then only read.
struct BoundedRunner::State {
    std::string label;
    std::size_t max_running;
    std::size_t max_waiting;
    std::mutex mu;
    std::deque<std::function<void()>> waiting;
    std::size_t running = 0;    // threads
    std::size_t in_flight = 0;  // tasks accepted and not yet finished
    std::size_t dropped = 0;    // in the current burst

    // Body of a runner thread: takes tasks in arrival order until the queue is empty, then ends.
    // The empty check and the decrement of running share one lock, so submit either queues its
    // task before this thread looks or sees the freed slot and starts a new thread.
    static void drain(const std::shared_ptr<State>& self) {
        for (;;) {
            // Declared outside the locked blocks so that the task runs, and its captures are
            // destroyed, without mu held; a task may therefore call submit itself.
            std::function<void()> task;
            {
                std::lock_guard lock(self->mu);
                if (self->waiting.empty()) {
                    --self->running;
                    return;
                }
                task = std::move(self->waiting.front());
                self->waiting.pop_front();
            }
            // An exception leaving a detached thread would terminate the process, and would also
            // skip the in_flight decrement below.
            try {
                task();
            } catch (const std::exception& e) {
                logging::error(kTarget, "hook task failed",
                               {{"hook", self->label}, {"error", e.what()}});
            } catch (...) {
                logging::error(kTarget, "hook task failed",
                               {{"hook", self->label}, {"error", "unknown exception"}});
            }
            std::lock_guard lock(self->mu);
            --self->in_flight;
        }
    }
};

BoundedRunner::BoundedRunner(std::string label, std::size_t max_running, std::size_t max_waiting)
    : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    // With a limit of zero, submit would queue tasks and never start a thread to run them.
    state_->max_running = max_running == 0 ? 1 : max_running;
    state_->max_waiting = max_waiting;
}

// Queues the task and returns true, or returns false at once when the runner is full; it does not
// wait for a slot. Threads are started on demand, and outside the lock.
bool BoundedRunner::submit(std::function<void()> task) {
    std::size_t resumed_after = 0;
    bool start_thread = false;
    {
        std::lock_guard lock(state_->mu);
        // Counts accepted tasks rather than the queue length, because a new task sits in waiting
        // until its thread picks it up. With limits 4 and 32, 36 tasks may be in flight and the
        // 37th is refused.
        const bool room = state_->in_flight < state_->max_running + state_->max_waiting;
        if (!room) {
            // Only the refusal that moves dropped from 0 to 1 is logged, so a burst gives one line
            // here and one with the total when a task is next accepted.
            if (state_->dropped++ == 0)
                logging::warn(kTarget, "too many hooks at once; dropping until one finishes",
                              {{"hook", state_->label},
                               {"running", static_cast<std::int64_t>(state_->running)},
                               {"waiting", static_cast<std::int64_t>(state_->waiting.size())}});
            return false;
        }
        resumed_after = std::exchange(state_->dropped, 0);
        state_->waiting.push_back(std::move(task));
        ++state_->in_flight;
        if (state_->running < state_->max_running) {
            ++state_->running;
            start_thread = true;
        }
    }
    if (resumed_after > 0)
        logging::warn(
            kTarget, "hooks taken again after a burst",
            {{"hook", state_->label}, {"dropped", static_cast<std::int64_t>(resumed_after)}});
    if (start_thread) {
        try {
            // The lambda holds its own shared_ptr to the state, since nothing joins this thread.
            std::thread([self = state_] { State::drain(self); }).detach();
        } catch (...) {
            std::lock_guard lock(state_->mu);
            --state_->running;
            throw;
        }
    }
    return true;
}

// Splits on Unicode white space only; quotes and backslashes have no special meaning. The text run
// "a b" gives three words: run, "a and b". Runs of space yield no empty words, and blank text
// yields an empty list.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // Bytes that are not UTF-8 belong to their word, never split it.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            // A moved-from string has an unspecified value, hence the clear that follows.
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Returns valid UTF-8 of at most max_chars code points. An ill-formed sequence becomes one U+FFFD
// and counts as one: the bytes 61 FF 62 with a limit of 2 give "a" and U+FFFD.
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    std::size_t chars = 0;
    while (i < length && chars < max_chars) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(
                bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        ++chars;
    }
    return out;
}

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Run by root, a hook gets the hook user's identity (no groups, no new
// privileges): as root it could read every secret from this process's
// memory, whatever the dumpable flag says.
std::optional<std::string> drop_privileges(std::vector<std::string>& words) {
    // An empty result means the words are ready to run, here unchanged; a text is the reason for
    // refusing. The words are altered only after all checks have passed.
    if (::geteuid() != 0) return std::nullopt;
    const std::string user = hook_user_from_env();
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r returns 0 with a null result for an unknown name, so both conditions are needed.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return "the hook user " + user + " (" + std::string(kHookUserEnv) +
               ") does not exist; hooks never run as root";
    if (found->pw_uid == 0) return "the hook user " + user + " is root; hooks never run as root";
    if (!core::trusted_regular_file(kSetpriv) || ::access(kSetpriv, X_OK) != 0)
        return std::string("setpriv (") + kSetpriv +
               ") is missing; hooks never run as root without it";
    // For uid and gid 990 the command becomes setpriv --reuid=990 --regid=990 --clear-groups
    // --no-new-privs -- followed by the hook's own words. The "--" ends setpriv's options, so the
    // hook's arguments are not read as such.
    std::vector<std::string> wrapped = {kSetpriv,
                                        "--reuid=" + std::to_string(found->pw_uid),
                                        "--regid=" + std::to_string(found->pw_gid),
                                        "--clear-groups",
                                        "--no-new-privs",
                                        "--"};
    wrapped.insert(wrapped.end(), words.begin(), words.end());
    words = std::move(wrapped);
    return std::nullopt;
}

// Common last step of both run functions. Failures to start are caught and returned as
// SpawnFailed, so callers handle one result type.
HookOutcome run_words(std::chrono::milliseconds timeout, std::vector<std::string> words,
                      const std::vector<std::pair<std::string, std::string>>& extra_env,
                      const std::string& working_dir = {}) {
    if (words.empty()) return NoCommand{};
    core::ProcessOptions options;
    options.working_dir = working_dir;
    options.env = extra_env;
    options.timeout = timeout;
    // Only the start of standard error is reported; keep a little more than
    // 512 characters of at most four bytes each.
    options.output_limit = kStderrChars * 4 + 4;
    core::ProcessResult result;
    try {
        result = core::run_process(words, options);
    } catch (const core::Error& e) {
        return SpawnFailed{e.root()};
    } catch (const std::exception& e) {
        return SpawnFailed{e.what()};
    }
    // The timeout is tested before the exit code so that a killed hook is reported as TimedOut.
    if (result.timed_out) return TimedOut{};
    if (result.exit_code == 0) return Succeeded{};
    return ExitedNonZero{result.exit_code, utf8_prefix(result.err, kStderrChars)};
}

}  // namespace

// Passes the words straight on with an empty working directory; the folder rules and the change of
// identity belong to run_folder_hook.
HookOutcome run_hook(std::chrono::milliseconds timeout, std::string_view command_line,
                     const std::vector<std::pair<std::string, std::string>>& extra_env) {
    return run_words(timeout, split_words(command_line), extra_env);
}

// An unset, empty or non-UTF-8 variable falls back to "hooks", taken relative to the current
// directory: started in /srv/app, the result is /srv/app/hooks. Normalising is purely textual and
// does not follow links.
std::string hooks_dir_from_env() {
    const char* v = std::getenv(kHooksDirEnv);
    std::filesystem::path dir = v && *v && core::is_valid_utf8(v) ? v : "hooks";
    std::error_code ec;
    auto absolute = std::filesystem::absolute(dir, ec);
    return (ec ? dir : absolute).lexically_normal().string();
}

std::string hook_user_from_env() {
    const char* v = std::getenv(kHookUserEnv);
    return v && *v && core::is_valid_utf8(v) ? std::string(v) : std::string(kDefaultHookUser);
}

// Judges the first word only, so arguments may contain slashes: "notify /tmp/x" passes,
// "/bin/notify" and "../notify" do not. A blank line passes because it means no hook, which
// run_folder_hook reports as NoCommand.
bool names_folder_program(std::string_view command_line) {
    const auto words = split_words(command_line);
    if (words.empty()) return true;
    const auto& name = words.front();
    return name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The checks go from the name to the folder to the program, and the first that fails gives the
// SpawnFailed text. Nothing is started before all have passed.
HookOutcome run_folder_hook(const std::string& dir, std::chrono::milliseconds timeout,
                            std::string_view command_line,
                            const std::vector<std::pair<std::string, std::string>>& extra_env) {
    auto words = split_words(command_line);
    if (words.empty()) return NoCommand{};
    if (!names_folder_program(command_line))
        return SpawnFailed{"the hook must name a program in the hooks folder " + dir +
                           ", not a path"};
    if (!core::trusted_directory(dir))
        return SpawnFailed{"the hooks folder " + dir +
                           " is missing, or is not owned by root or the server's user, or is "
                           "writable by group or others"};
    // A link in the folder may name another of its programs, never one
    // outside it (a shell linked in would hand the Settings page a shell).
    const auto named = (std::filesystem::path(dir) / words.front()).string();
    std::error_code ec;
    const auto real_dir = std::filesystem::canonical(dir, ec);
    std::error_code ec2;
    const auto real = std::filesystem::canonical(named, ec2);
    // Both sides are canonical, so links in the folder's own path do not matter. The parent must
    // be the folder itself; a target in a subfolder is refused too.
    if (!ec && !ec2 && real.parent_path() != real_dir)
        return SpawnFailed{"the hook program " + named + " links out of the hooks folder " + dir};
    // When a path cannot be resolved, the unresolved name goes on to the file check below, whose
    // message covers a missing program.
    const std::string program = ec || ec2 ? named : real.string();
    if (!core::trusted_regular_file(program) || ::access(program.c_str(), X_OK) != 0)
        return SpawnFailed{"the hook program " + named +
                           " is missing, not executable, not owned by root or the server's "
                           "user, or writable by group or others"};
    // Started from inside the folder, so the hook user needs to reach the
    // folder alone, not the server's own (private) folders above it.
    const auto folder = std::filesystem::path(program).parent_path().string();
    // As root the name is relative to the working directory: /srv/hooks/notify becomes ./notify,
    // started in /srv/hooks. Otherwise the full resolved path is used.
    words.front() =
        ::geteuid() == 0 ? "./" + std::filesystem::path(program).filename().string() : program;
    // Must follow the rewrite of the first word, because it puts setpriv in front and the program
    // is then no longer words.front().
    if (auto refused = drop_privileges(words)) return SpawnFailed{*refused};
    return run_words(timeout, std::move(words), extra_env, folder);
}

namespace {

// True when the key is new to the set, which all threads share. log_outcome builds the key from
// label, program and error text, so a hook that starts failing for a different reason is logged as
// an error again.
bool first_refusal(const std::string& key) {
    static std::mutex mu;
    static std::set<std::string> seen;
    std::lock_guard lock(mu);
    if (seen.size() >= 1024) seen.clear();  // bounded; a new burst logs again
    return seen.insert(key).second;
}

}  // namespace

// Success and an empty command log nothing; a hook that ran badly gives a warning each time.
void log_outcome(std::string_view label, std::string_view program, const HookOutcome& outcome) {
    std::visit(
        core::Overload{
            [](const NoCommand&) {},
            [](const Succeeded&) {},
            [&](const ExitedNonZero& o) {
                // The code can be absent, and is then logged as "none".
                std::string code = o.code ? std::to_string(*o.code) : std::string("none");
                logging::warn(kTarget, "hook exited non-zero",
                              {{"hook", label},
                               {"program", program},
                               {"code", code},
                               {"stderr", o.stderr_text}});
            },
            [&](const TimedOut&) {
                logging::warn(kTarget, "hook timed out and was killed",
                              {{"hook", label},
                               {"program", program},
                               {"timeout_secs", kHookTimeout.count()}});
            },
            [&](const SpawnFailed& o) {
                // A refused hook stays refused until someone mends it:
                // one ERROR, then debug lines.
                if (first_refusal(std::string(label) + '\n' + std::string(program) + '\n' +
                                  o.error))
                    logging::error(kTarget, "hook could not be executed",
                                   {{"hook", label}, {"program", program}, {"error", o.error}});
                else
                    logging::debug(kTarget, "hook could not be executed",
                                   {{"hook", label}, {"program", program}, {"error", o.error}});
            },
        },
        outcome);
}

bool is_url_like(std::string_view text) {
    return core::trim_view(text).find("://") != std::string_view::npos;
}

}  // namespace hooks
