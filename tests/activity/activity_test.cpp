#include "activity/activity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/time.hpp"
#include "db/settings/settings.hpp"
#include "support/activity_fixtures.hpp"
#include "support/database.hpp"

namespace {

using activity::ActivityHub;
using activity::EventCategory;
using activity::Severity;
using namespace std::chrono_literals;

TEST(ActivityNames, StoredSeveritiesAndCategoriesReadBack) {
    const std::vector<std::pair<std::string, Severity>> severities = {
        {"info", Severity::Info},   {"success", Severity::Success}, {"warning", Severity::Warning},
        {"error", Severity::Error}, {"warn", Severity::Warning},    {"critical", Severity::Error},
        {"Error", Severity::Info},  {"", Severity::Info},
    };
    for (const auto& [text, want] : severities)
        EXPECT_EQ(activity::parse_severity(text), want) << text;

    const std::vector<std::pair<std::string, EventCategory>> categories = {
        {"command", EventCategory::Command},
        {"scan", EventCategory::Scan},
        {"renewal", EventCategory::Renewal},
        {"lifecycle", EventCategory::Lifecycle},
        {"verification", EventCategory::Verification},
        {"system", EventCategory::System},
        {"Scan", EventCategory::System},
        {"backup", EventCategory::System},
    };
    for (const auto& [text, want] : categories)
        EXPECT_EQ(activity::parse_category(text), want) << text;
}

TEST(ActivityNames, MinimumSeverity) {
    const std::vector<std::pair<std::optional<std::string>, Severity>> cases = {
        {std::nullopt, Severity::Warning}, {"", Severity::Warning},
        {" Critical\t", Severity::Error},  {"error", Severity::Error},
        {"warn", Severity::Warning},       {"success", Severity::Success},
        {"INFO", Severity::Info},          {"loud", Severity::Warning},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(activity::parse_min_severity(text), want) << text.value_or("<unset>");
}

TEST(ActivityPayload, KeysInOrderAndNullsForAbsentValues) {
    activity::ActivityEvent e;
    e.timestamp = "2024-05-01T12:00:00.5+00:00";
    e.severity = Severity::Warning;
    e.category = EventCategory::Renewal;
    e.message = "renewal \"queued\"";
    EXPECT_EQ(activity::hook_payload(e),
              "{\"detail\":null,\"event\":\"renewal\",\"hostname\":null,\"message\":"
              "\"renewal \\\"queued\\\"\",\"severity\":\"warning\",\"timestamp\":"
              "\"2024-05-01T12:00:00.5+00:00\"}");
    e.hostname = "a.example";
    e.metadata = nlohmann::ordered_json{{"z", 1}, {"a", 2}};
    EXPECT_EQ(activity::hook_payload(e).substr(0, 56),
              "{\"detail\":{\"z\":1,\"a\":2},\"event\":\"renewal\",\"hostname\":\"a.");
}

// A hub whose hook tasks run at once on the caller's thread, with a
// monotonic clock the test moves.
struct HubFixture {
    testsupport::TestDatabase tdb;
    events::DashboardSender dashboard = events::make_dashboard_channel();
    std::shared_ptr<std::chrono::steady_clock::time_point> mono =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    std::shared_ptr<int> started = std::make_shared<int>(0);
    std::string hooks_dir = "/nonexistent-hooks";

    std::shared_ptr<ActivityHub> make() {
        ActivityHub::Options o;
        o.hooks_dir = hooks_dir;
        o.monotonic = [m = mono] { return *m; };
        o.start_task = [s = started](std::function<void()> task) {
            ++*s;
            task();
        };
        return ActivityHub::create(tdb.pool(), dashboard, o);
    }
    void set(const std::string& key, const std::string& value) {
        db::settings::upsert_setting(*tdb.pool(), key, value);
    }
};

TEST(ActivityHub, StoresKeepsAndAnnounces) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    auto rx = f.dashboard.subscribe();
    auto hub = f.make();
    hub->emit_event(Severity::Success, EventCategory::Renewal, "renewed", "a.example", "fleet-1",
                    nlohmann::ordered_json{{"serial", "01"}});
    hub->emit_event(Severity::Info, EventCategory::Scan, "scanned");

    auto row = f.tdb.pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec1(
            "SELECT severity, category, message, hostname, fleet_id, metadata::text "
            "FROM activity_events WHERE message = 'renewed'");
    });
    EXPECT_EQ(row[0].as<std::string>(), "success");
    EXPECT_EQ(row[1].as<std::string>(), "renewal");
    EXPECT_EQ(row[3].as<std::string>(), "a.example");
    EXPECT_EQ(row[4].as<std::string>(), "fleet-1");
    EXPECT_EQ(row[5].as<std::string>(), "{\"serial\": \"01\"}");

    auto first = rx.try_recv();
    ASSERT_EQ(first.status, core::RecvStatus::value);
    EXPECT_EQ(events::to_json(*first.value).dump(),
              "{\"type\":\"ActivityRecorded\",\"category\":\"renewal\",\"severity\":\"success\","
              "\"hostname\":\"a.example\"}");
    auto second = rx.try_recv();
    ASSERT_EQ(second.status, core::RecvStatus::value);
    EXPECT_EQ(events::to_json(*second.value)["hostname"], nullptr);

    auto recent = hub->recent(10);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].message, "renewed");
    EXPECT_EQ(recent[1].message, "scanned");
    EXPECT_TRUE(core::parse_rfc3339(recent[0].timestamp).has_value());
    EXPECT_EQ(recent[0].timestamp.substr(recent[0].timestamp.size() - 6), "+00:00");
    // The default minimum (warning) lets neither event reach a hook.
    EXPECT_EQ(*f.started, 0);
}

TEST(ActivityHub, RecentListSlidesAtTwoHundredAndFiltersByExactHostname) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    auto hub = f.make();
    for (int i = 0; i < 201; ++i)
        hub->emit_event(Severity::Info, EventCategory::System, "e" + std::to_string(i),
                        i % 2 ? std::optional<std::string>("a.example")
                              : std::optional<std::string>("A.example"));
    auto all = hub->recent(1000);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front().message, "e1");
    EXPECT_EQ(all.back().message, "e200");

    auto three = hub->recent(3, std::string("a.example"));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].message, "e195");
    EXPECT_EQ(three[2].message, "e199");
    EXPECT_TRUE(hub->recent(0).empty());
}

TEST(ActivityHub, StartUpLoadsTheNewestTwoHundredOldestFirst) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    f.tdb.pool()->autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "INSERT INTO activity_events (id, timestamp, severity, category, message) "
            "SELECT 'id-' || g, timestamp '2024-01-01 00:00:00+00' + g * interval '1 second', "
            "CASE WHEN g = 350 THEN 'critical' WHEN g = 349 THEN 'warn' ELSE 'info' END, "
            "CASE WHEN g = 350 THEN 'backup' ELSE 'scan' END, 'm' || g "
            "FROM generate_series(1, 350) g");
        tx.exec(
            "UPDATE activity_events SET timestamp = timestamp + interval '0.25 second' "
            "WHERE id = 'id-350'");
    });
    auto hub = f.make();
    auto recent = hub->recent(1000);
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front().message, "m151");
    EXPECT_EQ(recent.back().message, "m350");
    EXPECT_EQ(recent.back().severity, Severity::Error);
    EXPECT_EQ(recent.back().category, EventCategory::System);
    EXPECT_EQ(recent.back().timestamp, "2024-01-01T00:05:50.250+00:00");
    EXPECT_EQ(recent[198].severity, Severity::Warning);
    EXPECT_EQ(recent.front().timestamp, "2024-01-01T00:02:31+00:00");
}

TEST(ActivityHub, HookReceivesTheEventAtOrAboveTheMinimum) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    testactivity::TempDir dir;
    // Run by root, the hook is the hook user: it reaches the folder and
    // writes where anyone may.
    ::chmod(dir.path().c_str(), 0755);
    const auto drop = dir.path() + "/out";
    ::mkdir(drop.c_str(), 0777);
    ::chmod(drop.c_str(), 0777);
    const auto out = drop + "/event";
    const auto script = dir.path() + "/hook.sh";
    testactivity::write_file(script, "#!/bin/sh\nprintf '%s' \"$KORVANE_EVENT\" > " + out + "\n",
                             true);
    f.hooks_dir = dir.path();
    f.set("notification_hook", "  hook.sh  ");
    f.set("notification_min_severity", "success");
    auto hub = f.make();

    hub->emit_event(Severity::Info, EventCategory::Renewal, "below");
    EXPECT_EQ(*f.started, 0);

    hub->emit_event(Severity::Success, EventCategory::Renewal, "renewal done", "a.example");
    EXPECT_EQ(*f.started, 1);
    const auto payload = testactivity::read_file(out);
    const auto ts = hub->recent(1).back().timestamp;
    EXPECT_EQ(payload,
              "{\"detail\":null,\"event\":\"renewal\",\"hostname\":\"a.example\","
              "\"message\":\"renewal done\",\"severity\":\"success\",\"timestamp\":\"" +
                  ts + "\"}");
}

TEST(ActivityHub, BlankHookStartsNothing) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    f.set("notification_hook", " \t ");
    auto hub = f.make();
    hub->emit_event(Severity::Error, EventCategory::System, "bad");
    EXPECT_EQ(*f.started, 0);
}

TEST(ActivityHub, SettingsAreRefreshedOnlyAfterMoreThanSixtySeconds) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    auto hub = f.make();  // no hook configured
    f.set("notification_hook", "/bin/true");
    *f.mono += 30s;
    hub->emit_event(Severity::Error, EventCategory::System, "at 30s");
    EXPECT_EQ(*f.started, 0);
    *f.mono += 30s;  // exactly 60 s: not yet due
    hub->emit_event(Severity::Error, EventCategory::System, "at 60s");
    EXPECT_EQ(*f.started, 0);
    *f.mono += 1s;
    hub->emit_event(Severity::Error, EventCategory::System, "at 61s");
    EXPECT_EQ(*f.started, 1);
}

TEST(ActivityHub, FailedRefreshKeepsTheLastGoodSettings) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    f.set("notification_hook", "/bin/true");
    f.set("notification_min_severity", "info");
    auto hub = f.make();
    f.tdb.pool()->autocommit(
        [](pqxx::nontransaction& tx) { tx.exec("ALTER TABLE ostrel_settings RENAME TO s_gone"); });
    *f.mono += 61s;
    hub->emit_event(Severity::Info, EventCategory::System, "still notified");
    EXPECT_EQ(*f.started, 1);
}

TEST(ActivityHub, FailedInsertStillReachesListDashboardAndHook) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    f.set("notification_hook", "/bin/true");
    auto hub = f.make();
    f.tdb.pool()->autocommit(
        [](pqxx::nontransaction& tx) { tx.exec("ALTER TABLE activity_events RENAME TO gone"); });
    auto rx = f.dashboard.subscribe();
    testactivity::LogCapture log;
    hub->emit_event(Severity::Error, EventCategory::System, "db down");
    EXPECT_NE(log.text().find("activity_events insert failed: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("WARN"), std::string::npos);
    EXPECT_EQ(hub->recent(1).at(0).message, "db down");
    EXPECT_EQ(rx.try_recv().status, core::RecvStatus::value);
    EXPECT_EQ(*f.started, 1);
}

// Events stored at the same time share a statement: each row is as when
// stored alone, and one the database refuses costs only itself.
TEST(ActivityHub, EventsStoredTogetherLeaveTheRowsOfEventsStoredAlone) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    auto hub = f.make();
    const auto rows = [&] {
        return f.tdb.pool()->autocommit([](pqxx::nontransaction& tx) {
            std::string out;
            for (const auto& r : tx.exec(
                     "SELECT severity, category, message, coalesce(hostname, '-'),"
                     " coalesce(fleet_id, '-'), coalesce(metadata::text, '-') FROM activity_events"
                     " ORDER BY message"))
                for (const auto& v : r) out += v.as<std::string>() + (v.num() == 5 ? "\n" : "|");
            return out;
        });
    };
    const auto emit = [&](int i) {
        const std::string n = std::to_string(i);
        if (i == 3) {
            // Not UTF-8: the database refuses this row.
            hub->emit_event(Severity::Info, EventCategory::Scan, "bad \xff " + n, "h" + n);
        } else if (i % 2) {
            hub->emit_event(Severity::Warning, EventCategory::Scan, "event " + n, "h" + n,
                            "fleet-" + n, nlohmann::ordered_json{{"n", i}, {"text", "a'\"{,}"}});
        } else {
            hub->emit_event(Severity::Success, EventCategory::Renewal, "event " + n);
        }
    };
    for (int i = 0; i < 6; ++i) emit(i);
    const auto alone = rows();
    f.tdb.pool()->autocommit(
        [](pqxx::nontransaction& tx) { tx.exec("DELETE FROM activity_events"); });

    // A held table lock keeps the first insert waiting, so that the events
    // emitted meanwhile queue and are stored together once it is released.
    testactivity::LogCapture log;
    {
        pqxx::connection hold(f.tdb.url());
        pqxx::work lock(hold);
        lock.exec("LOCK TABLE activity_events IN EXCLUSIVE MODE");
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] { emit(i); });
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(200ms);
        lock.commit();
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(rows(), alone);
    EXPECT_EQ(hub->recent(20).size(), 12u);
    const auto text = log.text();
    const auto failed = text.find("activity_events insert failed");
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_EQ(text.find("activity_events insert failed", failed + 1), std::string::npos) << text;
}

TEST(ActivityHub, FailedStartUpLoadIsLoggedAndTheFeedStartsEmpty) {
    KORVANE_REQUIRE_DB();
    HubFixture f;
    f.tdb.pool()->autocommit(
        [](pqxx::nontransaction& tx) { tx.exec("ALTER TABLE activity_events RENAME TO gone"); });
    testactivity::LogCapture log;
    auto hub = f.make();
    EXPECT_NE(log.text().find("failed to load activity events from DB: "), std::string::npos);
    EXPECT_TRUE(hub->recent(10).empty());
}

TEST(DashboardEvents, JsonMembersInDeclaredOrder) {
    EXPECT_EQ(
        events::to_json(events::DeploymentVerificationUpdated{"d", "r", "h", "verified"}).dump(),
        "{\"type\":\"DeploymentVerificationUpdated\",\"deployment_id\":\"d\","
        "\"renewal_id\":\"r\",\"hostname\":\"h\",\"verification_status\":\"verified\"}");
    EXPECT_EQ(events::to_json(events::FleetAssetChanged{"f", "h"}).dump(),
              "{\"type\":\"FleetAssetChanged\",\"fleet_id\":\"f\",\"hostname\":\"h\"}");
    EXPECT_EQ(events::to_json(events::ActivityRecorded{"scan", "info", std::nullopt}).dump(),
              "{\"type\":\"ActivityRecorded\",\"category\":\"scan\",\"severity\":\"info\","
              "\"hostname\":null}");
    EXPECT_EQ(events::to_json(events::CommandCompleted{"c", "scan", "completed"}).dump(),
              "{\"type\":\"CommandCompleted\",\"command_id\":\"c\",\"command_type\":\"scan\","
              "\"status\":\"completed\"}");
}

TEST(DashboardEvents, SlowSubscriberMissesTheOldestAndIsTold) {
    auto tx = events::make_dashboard_channel();
    EXPECT_EQ(tx.send(events::ScanReportReceived{"a", "h"}), 0u);  // nobody listens: dropped
    auto fast = tx.subscribe();
    auto slow = tx.subscribe();
    for (int i = 0; i < 300; ++i)
        tx.send(events::RenewalStateChanged{std::to_string(i), "h", "queued"});
    auto first = slow.try_recv();
    ASSERT_EQ(first.status, core::RecvStatus::lagged);
    EXPECT_EQ(first.missed, 44u);
    auto next = slow.try_recv();
    ASSERT_EQ(next.status, core::RecvStatus::value);
    EXPECT_EQ(std::get<events::RenewalStateChanged>(*next.value).renewal_id, "44");
    (void)fast;
}

}  // namespace
