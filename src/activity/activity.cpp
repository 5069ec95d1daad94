/*
 * Takes activity events through a fixed path: store in the database, keep in a bounded in-memory
 * list, tell the dashboard, then run the notification hook if the event is severe enough. A failed
 * insert, settings read or hook start does not stop the steps after it. The list, the hook, the
 * minimum severity and the refresh time each have their own lock, held only to read or change that
 * value. Database reads and the hook itself run outside those locks. A hub is built by create,
 * which loads history and settings before anyone can emit.
 */
#include "activity/activity.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "activity/hooks.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/base/store_support.hpp"
#include "db/settings/settings.hpp"

namespace activity {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::activity";

// A setting read: the outer optional is empty when the read failed.
using SettingRead = std::optional<std::optional<std::string>>;

// A setting that was read but is not set gives a filled outer optional around an empty inner one.
// load_settings relies on that difference to tell a cleared setting from a failed read.
SettingRead read_setting(db::Pool& pool, const std::string& key) {
    try {
        return db::settings::get_setting(pool, key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> hook_from(const std::optional<std::string>& stored) {
    if (!stored || core::trim_view(*stored).empty()) return std::nullopt;
    return stored;  // run as stored; only the emptiness test trims
}

// Rebuilds an event from a row whose timestamp the query gives as UTC text. If that text does not
// parse it is kept as it stands. Stored metadata that is not valid JSON throws.
ActivityEvent row_to_event(const pqxx::row& r) {
    ActivityEvent e;
    e.id = r["id"].as<std::string>();
    const auto ts = r["ts"].as<std::string>();
    auto parsed = core::parse_rfc3339(ts);
    e.timestamp = parsed ? core::format_iso(*parsed) : ts;
    e.severity = parse_severity(r["severity"].as<std::string>());
    e.category = parse_category(r["category"].as<std::string>());
    e.message = r["message"].as<std::string>();
    if (!r["hostname"].is_null()) e.hostname = r["hostname"].as<std::string>();
    if (!r["fleet_id"].is_null()) e.fleet_id = r["fleet_id"].as<std::string>();
    if (!r["metadata"].is_null())
        e.metadata = nlohmann::ordered_json::parse(r["metadata"].as<std::string>());
    return e;
}

}  // namespace

std::string_view wire_name(Severity severity) {
    switch (severity) {
        case Severity::Info:
            return "info";
        case Severity::Success:
            return "success";
        case Severity::Warning:
            return "warning";
        case Severity::Error:
            return "error";
    }
    // Reached only by a value outside the enumerators; it gives the same default that
    // parse_severity uses for unknown text.
    return "info";
}

std::string_view wire_name(EventCategory category) {
    switch (category) {
        case EventCategory::Command:
            return "command";
        case EventCategory::Scan:
            return "scan";
        case EventCategory::Renewal:
            return "renewal";
        case EventCategory::Lifecycle:
            return "lifecycle";
        case EventCategory::Verification:
            return "verification";
        case EventCategory::System:
            return "system";
    }
    return "system";
}

// Reads a setting typed by a person, so case and surrounding blanks are ignored: " Critical "
// gives Error. Unset or unknown text gives Warning, unlike parse_severity, which falls back to
// Info.
Severity parse_min_severity(const std::optional<std::string>& text) {
    if (!text) return Severity::Warning;
    const auto t = core::to_lower(core::trim(*text));
    if (t == "info") return Severity::Info;
    if (t == "success") return Severity::Success;
    if (t == "error" || t == "critical") return Severity::Error;
    return Severity::Warning;
}

// Reads the stored wire form and matches exactly, so "ERROR" in capitals ends up as Info.
Severity parse_severity(std::string_view text) {
    if (text == "error" || text == "critical") return Severity::Error;
    if (text == "warning" || text == "warn") return Severity::Warning;
    if (text == "success") return Severity::Success;
    return Severity::Info;
}

// An unknown category, such as one written under another name, is shown as System and does not
// fail the load.
EventCategory parse_category(std::string_view text) {
    if (text == "command") return EventCategory::Command;
    if (text == "scan") return EventCategory::Scan;
    if (text == "renewal") return EventCategory::Renewal;
    if (text == "lifecycle") return EventCategory::Lifecycle;
    if (text == "verification") return EventCategory::Verification;
    return EventCategory::System;
}

// The object has the same six keys for each event, with null for an absent value, so a hook script
// need not test whether a key exists.
std::string hook_payload(const ActivityEvent& event) {
    nlohmann::ordered_json j;
    j["detail"] = event.metadata ? *event.metadata : nlohmann::ordered_json(nullptr);
    j["event"] = wire_name(event.category);
    j["hostname"] =
        event.hostname ? nlohmann::ordered_json(*event.hostname) : nlohmann::ordered_json(nullptr);
    j["message"] = event.message;
    j["severity"] = wire_name(event.severity);
    j["timestamp"] = event.timestamp;
    // With the replace handler, invalid UTF-8 in a message becomes the replacement character. The
    // default handler would throw, and the hook would not run.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// An event without metadata gives an empty result, which is stored as SQL NULL and not as the JSON
// value null.
std::optional<std::string> metadata_text(const ActivityEvent& event) {
    if (!event.metadata) return std::nullopt;
    return event.metadata->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Events stored together at most.
constexpr std::size_t kPersistBatch = 64;

}  // namespace

// Fills in only the options the caller left empty, so a test can supply its own clocks, hook
// folder or task starter.
ActivityHub::ActivityHub(db::PoolPtr pool, events::DashboardSender dashboard, Options options)
    : pool_(std::move(pool)), dashboard_(std::move(dashboard)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = core::system_clock();
    // Both callbacks capture this, so stored_ belongs to the hub and must not be used after it.
    // The first stores a batch in one statement, the second a single event.
    stored_ = std::make_unique<db::SharedStatement<const ActivityEvent>>(
        kPersistBatch,
        [this](const std::vector<const ActivityEvent*>& events) { return insert_all(events); },
        [this](const ActivityEvent& event) { insert_one(event); });
    if (!options_.monotonic) options_.monotonic = [] { return std::chrono::steady_clock::now(); };
    if (options_.hooks_dir.empty()) options_.hooks_dir = hooks::hooks_dir_from_env();
    if (!options_.start_task) {
        // A burst of events runs a few hooks at a time, not one process each.
        auto runner = std::make_shared<hooks::BoundedRunner>(
            "notification", kNotificationHooksRunning, kNotificationHooksWaiting);
        // The lambda shares ownership of the runner, which therefore lives as long as a copy of
        // start_task does.
        options_.start_task = [runner](std::function<void()> task) {
            runner->submit(std::move(task));
        };
    }
}

// The constructor is reached only through here, so callers always hold the hub by shared pointer
// with its settings already read.
std::shared_ptr<ActivityHub> ActivityHub::create(db::PoolPtr pool,
                                                 events::DashboardSender dashboard,
                                                 Options options) {
    std::shared_ptr<ActivityHub> hub(
        new ActivityHub(std::move(pool), std::move(dashboard), std::move(options)));
    try {
        // Newest first with a limit picks the latest kRecentCapacity events; the oldest ones would
        // come back if the order were ascending.
        auto loaded = hub->pool_->autocommit([](pqxx::nontransaction& tx) {
            auto rows = db::cached(
                tx,
                "SELECT id, to_char(timestamp AT TIME ZONE 'UTC', "
                "'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00' AS ts, severity, category, message, "
                "hostname, fleet_id, metadata::text AS metadata FROM activity_events "
                "ORDER BY timestamp DESC LIMIT $1",
                static_cast<int>(kRecentCapacity));
            std::vector<ActivityEvent> events;
            events.reserve(rows.size());
            for (const auto& r : rows) events.push_back(row_to_event(r));
            return events;
        });
        // Turned round to oldest first, because emit drops from the front and appends at the back.
        std::reverse(loaded.begin(), loaded.end());
        for (auto& e : loaded)
            hub->recent_.push_back(std::make_shared<const ActivityEvent>(std::move(e)));
    } catch (const std::exception& e) {
        // A failed query or an undecodable row costs only the history: nothing has been added to
        // recent_ yet, and the hub still starts.
        logging::warn(kTarget, std::string("failed to load activity events from DB: ") + e.what());
    }
    hub->load_settings(true);
    return hub;
}

void ActivityHub::load_settings(bool initial) {
    // Both values are read before a lock is taken, so threads that emit do not wait on the
    // database for them.
    auto hook = read_setting(*pool_, "notification_hook");
    auto min = read_setting(*pool_, "notification_min_severity");
    // A failed read at start-up means "unset"; a failed refresh keeps the
    // last values read, so a database hiccup does not silence the hook.
    if (hook || initial) {
        std::unique_lock lock(hook_mu_);
        // A successful read of a cleared setting also comes through here and switches the hook
        // off.
        hook_ = hook ? hook_from(*hook) : std::nullopt;
    }
    if (min || initial) {
        std::unique_lock lock(min_mu_);
        min_severity_ = parse_min_severity(min ? *min : std::nullopt);
    }
    // The time is noted even when the reads failed, so a database that is down is asked once per
    // interval and not for each event.
    std::unique_lock lock(refreshed_mu_);
    refreshed_at_ = options_.monotonic();
}

// Called from emit, so settings are refreshed by traffic and not by a timer: with no events,
// nothing is read.
void ActivityHub::refresh_settings_if_due() {
    std::chrono::steady_clock::time_point last;
    {
        // The time is copied and the lock released before load_settings runs, because that takes
        // the same mutex exclusively and would otherwise deadlock.
        std::shared_lock lock(refreshed_mu_);
        last = refreshed_at_;
    }
    if (options_.monotonic() - last > kSettingsRefresh) load_settings(false);
}

// Adds the id and the time, then hands over to emit. If either cannot be made, the event is
// dropped with a warning and the caller sees no exception.
void ActivityHub::emit_event(Severity severity, EventCategory category, std::string message,
                             std::optional<std::string> hostname,
                             std::optional<std::string> fleet_id,
                             std::optional<nlohmann::ordered_json> metadata) {
    ActivityEvent event;
    try {
        event.id = core::new_uuid_v4();
        event.timestamp = core::now_iso(*options_.clock);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "activity event could not be made", {{"error", e.what()}});
        return;
    }
    event.severity = severity;
    event.category = category;
    event.message = std::move(message);
    event.hostname = std::move(hostname);
    event.fleet_id = std::move(fleet_id);
    event.metadata = std::move(metadata);
    emit(std::move(event));
}

void ActivityHub::persist(const ActivityEvent& event) {
    stored_->write(event);
}

// Stores a batch in one statement. The eight vectors run in parallel, so position i in each
// belongs to the same event, and each loop pass must add to all of them. Failure is reported as
// false, without a log line.
bool ActivityHub::insert_all(const std::vector<const ActivityEvent*>& events) {
    std::vector<std::string> ids, times, severities, categories, messages;
    std::vector<std::optional<std::string>> hosts, fleets, metadata;
    for (const auto* e : events) {
        ids.push_back(e->id);
        times.push_back(e->timestamp);
        severities.emplace_back(wire_name(e->severity));
        categories.emplace_back(wire_name(e->category));
        messages.push_back(e->message);
        hosts.push_back(e->hostname);
        fleets.push_back(e->fleet_id);
        metadata.push_back(metadata_text(*e));
    }
    try {
        pool_->autocommit([&](pqxx::nontransaction& tx) {
            // unnest joins the arrays back into rows, and the ordinality column keeps the order in
            // which the events were given. ON CONFLICT skips an id already stored, so sending an
            // event again does not fail the batch.
            db::cached(
                tx,
                "INSERT INTO activity_events (id, timestamp, severity, category, message, "
                "hostname, fleet_id, metadata) SELECT e.id, e.ts::timestamptz, e.severity, "
                "e.category, e.message, e.hostname, e.fleet_id, e.metadata::jsonb FROM "
                "unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
                "$7::text[], $8::text[]) WITH ORDINALITY AS e(id, ts, severity, category, "
                "message, hostname, fleet_id, metadata, n) ORDER BY e.n ON CONFLICT (id) DO "
                "NOTHING",
                db::store_support::text_array(ids), db::store_support::text_array(times),
                db::store_support::text_array(severities),
                db::store_support::text_array(categories), db::store_support::text_array(messages),
                db::store_support::text_array(hosts), db::store_support::text_array(fleets),
                db::store_support::text_array(metadata));
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Its failure is logged and swallowed, so an event the database refuses still reaches the list and
// the dashboard.
void ActivityHub::insert_one(const ActivityEvent& event) {
    try {
        const auto metadata = metadata_text(event);
        pool_->autocommit([&](pqxx::nontransaction& tx) {
            db::cached(
                tx,
                "INSERT INTO activity_events (id, timestamp, severity, category, message, "
                "hostname, fleet_id, metadata) VALUES ($1, $2::timestamptz, $3, $4, $5, $6, $7, "
                "$8::jsonb) ON CONFLICT (id) DO NOTHING",
                event.id, event.timestamp, std::string(wire_name(event.severity)),
                std::string(wire_name(event.category)), event.message, event.hostname,
                event.fleet_id, metadata);
        });
    } catch (const std::exception& e) {
        logging::warn(kTarget, std::string("activity_events insert failed: ") + e.what());
    }
}

// Runs on the caller's thread, including the wait in persist; only the hook is handed to
// start_task.
void ActivityHub::emit(ActivityEvent given) {
    // Must come before the move below, which empties given.
    persist(given);
    // The list and this call share one immutable event. The reference stays valid even if other
    // threads push the event out of the list in the meantime.
    const auto kept = std::make_shared<const ActivityEvent>(std::move(given));
    const ActivityEvent& event = *kept;
    {
        std::unique_lock lock(recent_mu_);
        // Dropping the oldest before adding keeps the list at kRecentCapacity or below.
        if (recent_.size() >= kRecentCapacity) recent_.pop_front();
        recent_.push_back(kept);
    }
    // Carries only category, severity and host name. The message and the metadata are not sent.
    dashboard_.send(events::ActivityRecorded{std::string(wire_name(event.category)),
                                             std::string(wire_name(event.severity)),
                                             event.hostname});
    // Done before the severity test, so a changed minimum or hook can already apply to this event.
    refresh_settings_if_due();
    {
        std::shared_lock lock(min_mu_);
        // Relies on the enumerators being declared from least to most severe. An event equal to
        // the minimum goes on to the hook.
        if (event.severity < min_severity_) return;
    }
    std::optional<std::string> hook;
    {
        std::shared_lock lock(hook_mu_);
        // Copied so that the lock is not held while the payload is built and the task is started.
        hook = hook_;
    }
    if (!hook) return;
    auto payload = hook_payload(event);
    // The words are split only to name the program in the log; the hook itself is passed on whole.
    auto words = hooks::split_words(*hook);
    std::string program = words.empty() ? std::string() : words.front();
    try {
        // The task takes copies of what it needs and does not capture the hub, so it can still run
        // after the hub is gone.
        options_.start_task([dir = options_.hooks_dir, hook = std::move(*hook),
                             payload = std::move(payload), program = std::move(program)] {
            fire_notification_hook(dir, hook, payload, program);
        });
    } catch (const std::exception& e) {
        // start_task may throw, for instance when it cannot take the task. The event is already
        // stored and listed, so this is only logged.
        logging::error(kTarget, "notification hook could not be started", {{"error", e.what()}});
    }
}

// The hook receives the event as JSON in the KORVANE_EVENT environment variable, not as an
// argument, so the payload needs no shell quoting.
void ActivityHub::fire_notification_hook(const std::string& hooks_dir, const std::string& hook,
                                         const std::string& payload, const std::string& program) {
    auto outcome =
        hooks::run_folder_hook(hooks_dir, hooks::kHookTimeout, hook, {{"KORVANE_EVENT", payload}});
    hooks::log_outcome("notification", program, outcome);
}

// Walks back from the newest event, so limit counts matches and not events looked at. For host a,
// limit 2 and a list of a1, b1, a2, a3, it collects a3 and a2 and returns a2, a3.
std::vector<ActivityEvent> ActivityHub::recent(std::size_t limit,
                                               const std::optional<std::string>& hostname) const {
    std::vector<ActivityEvent> out;
    if (limit == 0) return out;
    std::shared_lock lock(recent_mu_);
    for (auto it = recent_.rbegin(); it != recent_.rend() && out.size() < limit; ++it) {
        // Without a host name there is no filter. With one, an event that has no host name is left
        // out.
        if (hostname && (*it)->hostname != hostname) continue;
        out.push_back(**it);
    }
    // The walk collected newest first; callers get the oldest of the chosen events first.
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace activity
