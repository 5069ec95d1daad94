/*
 * Takes scheduled backups from a loop on a detached thread. start moves its arguments and a
 * RetryState into the closure that start_periodic calls, and tick reads the configuration afresh,
 * asks is_due and the retry state whether to act, then runs backup, record, prune and hook in that
 * order. One thread alone touches that RetryState, so it has no lock. It lives in memory, so a
 * restart forgets the back-off and any backup still waiting for its record.
 */
#include "backup/backup_scheduler.hpp"

#include <thread>
#include <utility>

#include "activity/hooks.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace backup_scheduler {
namespace {

constexpr std::string_view kTarget = "korvane_ostrel::backup_scheduler";

// "2026-12-14 23:10:00.5+01" and the like: a blank for "T" and an offset of
// hours, hours and minutes, or hours:minutes.
std::optional<core::TimePoint> parse_flexible(const std::string& text) {
    if (auto t = core::parse_rfc3339(text)) return t;
    // Twenty characters are the date, the blank, the time to the second and at least one more, so
    // the search from index 19 stays inside the text.
    if (text.size() < 20 || text[10] != ' ') return std::nullopt;
    std::string s = text;
    s[10] = 'T';
    // Starts after the seconds, because the hyphens of the date would match too.
    const auto sign = s.find_first_of("+-", 19);
    if (sign == std::string::npos) return std::nullopt;
    std::string offset = s.substr(sign + 1);
    // "+01" becomes "+01:00" and "+0130" becomes "+01:30"; an offset of any other shape goes to
    // the parser as it stands.
    if (offset.size() == 2) {
        offset += ":00";
    } else if (offset.size() == 4 && offset.find(':') == std::string::npos) {
        offset.insert(2, ":");
    }
    return core::parse_rfc3339(s.substr(0, sign + 1) + offset);
}

}  // namespace

bool is_due(const std::optional<std::string>& last_backup_at, std::int64_t interval_hours,
            std::chrono::system_clock::time_point now) {
    // A missing, empty or unreadable time counts as due, so a bad value leads to a backup rather
    // than stopping the schedule.
    if (!last_backup_at || last_backup_at->empty()) return true;
    const auto last = parse_flexible(*last_backup_at);
    if (!last) return true;
    // With an interval of 24, a backup 86399 seconds old is not due and one 86400 seconds old is.
    return core::seconds_between(*last, now) / 3600 >= std::max<std::int64_t>(interval_hours, 1);
}

void run_post_backup_hook(const std::string& hook, const std::string& path, std::uint64_t size) {
    const auto words = hooks::split_words(hook);
    // The first word alone goes into the log lines; the runner gets the whole command.
    const std::string program = words.empty() ? std::string() : words.front();
    // Captures copies, since the caller's strings may be gone while the detached thread still
    // runs.
    std::thread([hook, path, size, program] {
        logging::info(kTarget, "running post-backup hook",
                      {{"hook", program}, {"backup_path", path}});
        // As the notification hook: a program of the hooks folder, so that
        // no stored text can start any program of the machine.
        const auto outcome =
            hooks::run_folder_hook(hooks::hooks_dir_from_env(), hooks::kHookTimeout, hook,
                                   {{"BACKUP_PATH", path}, {"BACKUP_SIZE", std::to_string(size)}});
        if (std::holds_alternative<hooks::Succeeded>(outcome))
            logging::info(kTarget, "post-backup hook succeeded", {{"hook", program}});
        hooks::log_outcome("post-backup", program, outcome);
    }).detach();
}

std::chrono::seconds retry_delay(int failures, std::int64_t interval_hours) {
    const std::chrono::seconds cap{std::max<std::int64_t>(interval_hours, 1) * 3600};
    std::chrono::seconds delay = kPeriod;
    // Doubling ends once the cap is reached, so a long run of failures cannot overflow the delay.
    // One failure gives 60 s, two 120 s and five 960 s; with an interval of one hour the seventh
    // reaches 3840 s and is cut to 3600 s.
    for (int i = 1; i < failures && delay < cap; ++i) delay *= 2;
    return std::min(delay, cap);
}

void tick(const AppState& state, const std::string& database_url,
          const std::optional<std::string>& ca_passphrase, RetryState& retry,
          const db::backup::ToolSearch& tools) {
    namespace backup = db::backup;
    backup::BackupConfig config;
    try {
        config = backup::get_config(*state.pool);
    } catch (const std::exception&) {
        return;  // the next tick tries again
    }
    if (!config.schedule_enabled) return;
    std::optional<std::string> passphrase;
    // Without the CA passphrase the stored one cannot be opened, which ends in the same warning as
    // having none.
    if (ca_passphrase) passphrase = config.decrypt_passphrase(*ca_passphrase);
    if (!passphrase) {
        logging::warn(kTarget,
                      "Scheduled backup skipped: no passphrase configured. Set one in Settings → "
                      "Backup.");
        return;
    }
    const auto now = state.clock ? state.clock->now() : std::chrono::system_clock::now();
    // A good backup whose record failed is recorded again, not taken again.
    if (retry.unrecorded) {
        try {
            backup::record_backup(*state.pool, retry.unrecorded->path,
                                  static_cast<std::int64_t>(retry.unrecorded->size), std::nullopt);
            logging::info(kTarget, "Scheduled backup recorded", {{"path", retry.unrecorded->path}});
            retry.unrecorded.reset();
        } catch (const std::exception& e) {
            logging::error(kTarget, "Recording the scheduled backup failed again",
                           {{"path", retry.unrecorded->path}, {"error", e.what()}});
        }
        return;
    }
    const std::int64_t interval = std::max(config.schedule_interval_hours, 1);
    if (!is_due(config.last_backup_at, interval, now)) return;
    // A failed backup leaves the schedule due, so this time is what holds back an attempt on each
    // tick.
    if (retry.next_attempt && now < *retry.next_attempt) return;

    logging::info(kTarget, "Running scheduled backup",
                  {{"backup_dir", config.backup_dir}, {"interval_hours", interval}});
    backup::BackupFile file;
    try {
        file = backup::execute_backup(database_url, config.backup_dir, *passphrase, std::nullopt,
                                      tools);
    } catch (const std::exception& e) {
        // The whole chain: "create backup directory" alone says not why.
        const std::string message = e.what();
        // The failure goes into the history with an empty path and size 0. If that write fails
        // too, the error is dropped so that the back-off below is still set.
        try {
            backup::record_backup(*state.pool, "", 0, message);
        } catch (const std::exception&) {
        }
        ++retry.failures;
        const auto delay = retry_delay(retry.failures, interval);
        retry.next_attempt = now + delay;
        logging::error(kTarget, "Scheduled backup failed",
                       {{"error", message},
                        {"attempts", static_cast<std::int64_t>(retry.failures)},
                        {"retry_in_seconds", static_cast<std::int64_t>(delay.count())}});
        return;
    }
    // Cleared as soon as the file exists: a failed record, prune or hook does not count as a
    // failed backup.
    retry.failures = 0;
    retry.next_attempt.reset();
    try {
        backup::record_backup(*state.pool, file.path, static_cast<std::int64_t>(file.size),
                              std::nullopt);
    } catch (const std::exception& e) {
        // Without its record the schedule would take another backup every
        // minute: the next ticks record this one instead.
        retry.unrecorded = file;
        logging::error(kTarget, "Recording the scheduled backup failed",
                       {{"path", file.path}, {"error", e.what()}});
    }
    logging::info(kTarget, "Scheduled backup completed",
                  {{"path", file.path}, {"size_bytes", file.size}});
    // A prune that fails is logged and no more, and the hook still runs.
    try {
        const auto pruned =
            backup::prune_backups(*state.pool, config.backup_dir, config.retention_keep_count);
        if (!pruned.empty())
            logging::info(kTarget, "Pruned old backups",
                          {{"count", static_cast<std::uint64_t>(pruned.size())}});
    } catch (const std::exception& e) {
        logging::warn(kTarget, "Backup prune failed", {{"error", core::outermost_message(e)}});
    }
    if (config.post_backup_hook && !core::trim(*config.post_backup_hook).empty())
        run_post_backup_hook(*config.post_backup_hook, file.path, file.size);
}

void start_periodic(std::string name, std::chrono::seconds period, std::function<void()> body) {
    std::thread([name = std::move(name), period, body = std::move(body)] {
        // Deadlines are added up from the start on the steady clock, so neither the body's running
        // time nor a change of the wall clock shifts them.
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            try {
                body();
            } catch (const std::exception& e) {
                logging::error(kTarget, "periodic task failed",
                               {{"task", name}, {"error", core::outermost_message(e)}});
            }
            next += period;
            // Returns at once for a deadline already past. With a period of 60 s and a first run
            // of 150 s, the ticks due at 60 and 120 follow back to back and the next waits for
            // 180.
            std::this_thread::sleep_until(next);
        }
    }).detach();
}

void start(AppStatePtr state, std::string database_url, std::optional<std::string> ca_passphrase) {
    // The lambda is mutable because tick changes the retry state kept in it between calls.
    start_periodic(
        "backup", kPeriod,
        [state = std::move(state), url = std::move(database_url), pass = std::move(ca_passphrase),
         retry = RetryState{}]() mutable { tick(*state, url, pass, retry); });
}

}  // namespace backup_scheduler
