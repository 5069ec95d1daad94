#pragma once
// External hooks: an operator-configured command line run as a child
// process, without a shell, under a time limit.
//
// The child gets a minimal environment (PATH, a locale and the variables the
// caller adds), never this process's own, which holds the CA passphrase and
// the database URL. Standard input is /dev/null.
//
// Thread safety: run_hook shares no state; call it from any thread. It
// blocks until the child ends or is killed, so run it off the I/O threads.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hooks {

inline constexpr std::chrono::seconds kHookTimeout{30};
inline constexpr std::size_t kStderrChars = 512;

struct NoCommand {};
struct Succeeded {};
struct ExitedNonZero {
    std::optional<int> code;  // absent when a signal ended the program
    std::string stderr_text;  // first 512 characters, invalid UTF-8 replaced
};
struct TimedOut {};
struct SpawnFailed {
    std::string error;
};

using HookOutcome = std::variant<NoCommand, Succeeded, ExitedNonZero, TimedOut, SpawnFailed>;

// Runs tasks on at most `max_running` threads at a time and holds at most
// `max_waiting` more; a task beyond that is dropped (submit gives false).
// The first drop of a burst is logged at WARN, and the count once tasks are
// taken again. Threads start on demand and end when nothing waits; they
// keep the shared state alive, so the runner may go away before them.
class BoundedRunner {
  public:
    BoundedRunner(std::string label, std::size_t max_running, std::size_t max_waiting);
    bool submit(std::function<void()> task);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The words of a command line, split at runs of Unicode white space. No
// quoting or expansion: a quote is an ordinary character of its word.
std::vector<std::string> split_words(std::string_view command_line);

// Runs the command line's first word (looked up in PATH when it has no "/")
// with the remaining words as arguments and `extra_env` added.
HookOutcome run_hook(std::chrono::milliseconds timeout, std::string_view command_line,
                     const std::vector<std::pair<std::string, std::string>>& extra_env);

// The notification hook set from the Settings page names a program in the
// hooks folder, so the page cannot start any program of the machine: the
// folder is KORVANE_HOOKS_DIR, or "hooks" under the state folder (the
// working directory) when that is unset; made absolute.
inline constexpr const char* kHooksDirEnv = "KORVANE_HOOKS_DIR";
std::string hooks_dir_from_env();
// A server run as root starts every hook as this user instead
// (KORVANE_HOOK_USER, "nobody" when unset); when it does not exist, or is
// root, nothing runs.
inline constexpr const char* kHookUserEnv = "KORVANE_HOOK_USER";
inline constexpr const char* kDefaultHookUser = "nobody";
std::string hook_user_from_env();
// The first word is a bare file name ("notify", not "/bin/notify", "../x"
// or "."); true for an empty command line (no hook).
bool names_folder_program(std::string_view command_line);
// As run_hook, with the program taken from `dir` only. The folder and the
// program must be owned by root or this user and writable by neither group
// nor others (core::trusted_directory, core::trusted_regular_file), and the
// program executable; a link may lead only to another file of the folder.
// Otherwise nothing runs and the outcome says why.
HookOutcome run_folder_hook(const std::string& dir, std::chrono::milliseconds timeout,
                            std::string_view command_line,
                            const std::vector<std::pair<std::string, std::string>>& extra_env);

// One log line for an unsuccessful outcome; nothing for success or no
// command. A hook that could not be started is logged at ERROR once, then
// at debug while the same refusal repeats.
void log_outcome(std::string_view label, std::string_view program, const HookOutcome& outcome);

// True when the trimmed text contains "://" (a URL is not a local command).
bool is_url_like(std::string_view text);

// The first `max_chars` characters of `bytes` read as UTF-8, each invalid
// sequence replaced by U+FFFD.
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars);

}  // namespace hooks
