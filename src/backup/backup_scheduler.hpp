#pragma once
// The backup scheduler: once a minute it reads the backup settings and,
// when scheduling is on, the backup passphrase opens and the interval has
// passed since the last success, takes a backup, records it, prunes the
// surplus and starts the post-backup hook. Failures back off.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app_state.hpp"
#include "db/settings/backup.hpp"

namespace backup_scheduler {

inline constexpr std::chrono::seconds kPeriod{60};

// Starts the detached loop; its first tick runs at once. `ca_passphrase` is
// the CA passphrase the server itself started with (option or environment);
// absent when none was given.
void start(AppStatePtr state, std::string database_url, std::optional<std::string> ca_passphrase);

// What the loop carries from one tick to the next.
struct RetryState {
    int failures = 0;  // failed attempts in a row
    // After a failure no attempt is made before this time.
    std::optional<std::chrono::system_clock::time_point> next_attempt;
    // A backup taken whose history row could not be written.
    std::optional<db::backup::BackupFile> unrecorded;
};

// How long the loop waits after `failures` failed attempts in a row: a
// minute, doubled for each further failure, at most the interval.
std::chrono::seconds retry_delay(int failures, std::int64_t interval_hours);

// One tick of the loop (what start runs every minute).
void tick(const AppState& state, const std::string& database_url,
          const std::optional<std::string>& ca_passphrase, RetryState& retry,
          const db::backup::ToolSearch& tools = db::backup::ToolSearch::defaults());

// Whether a backup is due at `now` (`interval_hours` below 1 counts as 1).
bool is_due(const std::optional<std::string>& last_backup_at, std::int64_t interval_hours,
            std::chrono::system_clock::time_point now);

// Starts the hook command, a program of the hooks folder with its
// arguments (hooks::run_folder_hook: no shell, minimal environment plus
// BACKUP_PATH and BACKUP_SIZE, 30 s), on a detached thread and returns at
// once.
void run_post_backup_hook(const std::string& hook, const std::string& path, std::uint64_t size);

// Runs `body` at once and then every `period` on a detached thread. A tick
// that falls due while the body still runs is delivered when it returns.
void start_periodic(std::string name, std::chrono::seconds period, std::function<void()> body);

}  // namespace backup_scheduler
