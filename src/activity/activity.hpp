#pragma once
// The activity feed: one short line per noteworthy thing that happened,
// stored in `activity_events`, kept in a recent list of the newest 200,
// announced live as ActivityRecorded and, when severe enough, passed to the
// operator's notification hook.
//
// Threading: one ActivityHub per process, shared by every handler and task.
// emit_event and recent may be called from any thread at once. Each piece
// of shared state has its own lock and no two are held together; no lock
// is held across a database statement. emit_event blocks on the pool (call
// it from the work pool) but never waits for the hook, which runs on its
// own thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity/events.hpp"
#include "activity/preflight_memo.hpp"
#include "core/clock.hpp"
#include "db/base/pool.hpp"
#include "db/base/shared_statement.hpp"

namespace activity {

// Ordered least to most severe; the order gates the notification hook.
enum class Severity { Info, Success, Warning, Error };

enum class EventCategory { Command, Scan, Renewal, Lifecycle, Verification, System };

std::string_view wire_name(Severity severity);
std::string_view wire_name(EventCategory category);

// The minimum severity for notifications from the setting's text: trimmed
// and lower-cased; "info", "success", "error"/"critical"; else Warning.
Severity parse_min_severity(const std::optional<std::string>& text);

// A stored severity, compared exactly. The table also admits the older
// spellings "warn" and "critical", which read back as Warning and Error.
Severity parse_severity(std::string_view text);

// A stored category, compared exactly; unknown texts are System.
EventCategory parse_category(std::string_view text);

struct ActivityEvent {
    std::string id;
    std::string timestamp;  // RFC 3339 UTC, "+00:00", 0/3/6/9 fraction digits
    Severity severity = Severity::Info;
    EventCategory category = EventCategory::System;
    std::string message;
    std::optional<std::string> hostname;
    std::optional<std::string> fleet_id;
    std::optional<nlohmann::ordered_json> metadata;
};

// The hook's KORVANE_EVENT text: compact JSON with the keys detail, event,
// hostname, message, severity, timestamp in that order.
std::string hook_payload(const ActivityEvent& event);

inline constexpr std::size_t kRecentCapacity = 200;
inline constexpr std::chrono::seconds kSettingsRefresh{60};
// Notification hooks running at once, and waiting beyond those; more are dropped.
inline constexpr std::size_t kNotificationHooksRunning = 4;
inline constexpr std::size_t kNotificationHooksWaiting = 32;

class ActivityHub {
  public:
    using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
    // Starts a task that must not delay the caller (the notification hook).
    using TaskStarter = std::function<void(std::function<void()>)>;

    struct Options {
        std::shared_ptr<core::Clock> clock;  // event times; the system clock when unset
        MonotonicNow monotonic;              // settings refresh; steady_clock when unset
        TaskStarter start_task;              // a bounded hook runner when unset
        std::string hooks_dir;               // hooks::hooks_dir_from_env() when empty
    };

    // Loads the newest 200 stored events and the notification settings.
    // Never fails: a failed load is logged and the feed starts empty.
    static std::shared_ptr<ActivityHub> create(db::PoolPtr pool, events::DashboardSender dashboard,
                                               Options options = {});

    // Records one event: stores it, keeps it in the recent list, announces
    // it and may start the notification hook. Never fails for its caller.
    void emit_event(Severity severity, EventCategory category, std::string message,
                    std::optional<std::string> hostname = std::nullopt,
                    std::optional<std::string> fleet_id = std::nullopt,
                    std::optional<nlohmann::ordered_json> metadata = std::nullopt);

    // The newest `limit` entries (of those whose hostname equals the given
    // text byte for byte, when one is given), oldest first.
    std::vector<ActivityEvent> recent(
        std::size_t limit, const std::optional<std::string>& hostname = std::nullopt) const;

    // Runs the hook's program from the hooks folder with KORVANE_EVENT =
    // payload under the 30 s limit and logs an unsuccessful outcome as
    // "notification".
    static void fire_notification_hook(const std::string& hooks_dir, const std::string& hook,
                                       const std::string& payload, const std::string& program);

    // The lifecycle sweep's refusal memo, under its lock for the call.
    template <class F>
    auto with_preflight_alarms(F&& f) {
        std::lock_guard lock(preflight_mu_);
        return f(preflight_alarms_);
    }

  private:
    ActivityHub(db::PoolPtr pool, events::DashboardSender dashboard, Options options);

    void emit(ActivityEvent event);
    void persist(const ActivityEvent& event);
    // Stores the events in one statement; false when that failed.
    bool insert_all(const std::vector<const ActivityEvent*>& events);
    void insert_one(const ActivityEvent& event);
    void refresh_settings_if_due();
    // Reads both settings; on a failed read keeps what is cached.
    void load_settings(bool initial);

    db::PoolPtr pool_;
    events::DashboardSender dashboard_;
    Options options_;

    // Events emitted at the same time are stored in one statement.
    std::unique_ptr<db::SharedStatement<const ActivityEvent>> stored_;

    mutable std::shared_mutex recent_mu_;
    // Shared, so that an event goes in without a copy of its metadata.
    std::deque<std::shared_ptr<const ActivityEvent>> recent_;

    mutable std::shared_mutex hook_mu_;
    std::optional<std::string> hook_;
    mutable std::shared_mutex min_mu_;
    Severity min_severity_ = Severity::Warning;
    std::mutex preflight_mu_;
    lifecycle::PreflightAlarmMemo preflight_alarms_;
    mutable std::shared_mutex refreshed_mu_;
    std::chrono::steady_clock::time_point refreshed_at_;
};

using ActivityHubPtr = std::shared_ptr<ActivityHub>;

}  // namespace activity
