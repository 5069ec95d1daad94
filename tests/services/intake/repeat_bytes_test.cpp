// A report whose bytes repeat its agent's previous report but for its time
// is written without being read again: every table, and the log, must be
// left as reading it leaves them. Bytes that differ, a time that does not
// read, a cut by the scan budget or rows changed in between take the
// reading (or the full write) as before.
//
// Each case runs in two databases: in one a repeat may be written unread,
// in the other each report goes through a state of its own, which knows no
// earlier report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "api/vesko_nats.hpp"
#include "db/inventory/scans.hpp"
#include "fixture.hpp"
#include "services/intake/report.hpp"
#include "services/intake/scan_budget.hpp"
#include "support/database.hpp"
#include "support/log_capture.hpp"
#include "tables.hpp"

namespace {

constexpr int kFleet = 8;

using intaketest::agent_id;

std::string host(const std::string& label, int i) {
    return label + std::to_string(i) + ".bytes.test";
}

std::string disk_cert(int i, int k) {
    const std::string name = host(k ? "b" : "a", i);
    const std::string n = std::to_string(i * 10 + k);
    return R"({"path":"/etc/app/)" + std::to_string(k) + R"(.pem","subject":")" + name +
           R"(","issuer":"Bytes CA","serial":"1)" + n + R"(","fingerprint_sha256":"ab1)" + n +
           R"(","not_before":"2026-01-01T00:00:00Z","not_after":"2027-01-01T00:00:00Z","sans":[")" +
           name +
           R"("],"sig_alg":"ecdsa-with-SHA256","is_expired":false,"days_to_expiry":200,)"
           R"("key_type":"ECDSA","key_size":256,"chain_length":2,"files":[{"path":"/etc/app/)" +
           std::to_string(k) + R"(.pem","shape":"leaf","cert_count":1}]})";
}

// A scan of a name served a certificate with an intermediate in its chain.
std::string scan(const std::string& name, const std::string& serial) {
    return R"({"target":")" + name +
           R"(","port":443,"protocols":[{"version":"TLS 1.3","supported":true}],)"
           R"("ciphers":[{"name":"TLS_AES_128_GCM_SHA256","bits":128,"protocol":"TLS 1.3"}],)"
           R"("findings":[],"certificate":{"subject":")" +
           name + R"(","issuer":"Bytes CA","serial":")" + serial + R"(","fingerprint_sha256":"cd)" +
           serial +
           R"(","not_before":"2026-01-01T00:00:00Z","not_after":"2027-01-01T00:00:00Z","sans":[")" +
           name +
           R"("],"key_type":"ECDSA","key_size":256,"sig_alg":"ecdsa-with-SHA256","days_to_expiry":200,)"
           R"("chain":[{"subject_dn":"CN=Bytes CA","issuer_dn":"CN=Bytes Root",)"
           R"("not_after":"2030-01-01T00:00:00Z"}]}})";
}

// Agent i's report at `time`: two certificates on disk in a swept folder,
// a scan of the first one's name and of a name of its own, a hook; odd
// agents declare that name.
std::string report(int i, const std::string& time = "2026-12-01T00:00:00Z") {
    const std::string n = std::to_string(i);
    std::string r = R"({"agent_id":")" + agent_id(i) + R"(","hostname":")" + host("host", i) +
                    R"(","timestamp":")" + time + R"(","scan_results":[)" +
                    scan(host("a", i), "3" + n) + "," + scan(host("s", i), "4" + n) +
                    R"(],"local_certs":[)" + disk_cert(i, 0) + "," + disk_cert(i, 1) +
                    R"(],"hooks":[{"event":"deploy","path":"/etc/hooks/reload","sha256":"ab",)"
                    R"("mode":"0755"}],"cert_dirs":["/etc/app"],"scan_interval_seconds":21600)";
    if (i % 2) r += R"(,"declared_targets":[")" + host("s", i) + R"(:443"])";
    return r + "}";
}

// Round r's time of every report: each round's reports differ in it alone.
std::string round_time(int r) {
    return "2026-12-0" + std::to_string(r + 1) + "T06:00:00.25+01:00";
}

using intaketest::Tables;

Tables tables(db::Pool& pool, const std::string& since) {
    return intaketest::tables(pool, since, kFleet);
}

void expect_same_tables(const Tables& got, const Tables& want) {
    intaketest::expect_same_tables(got, want, "when read");
}

// The log's lines without their times and command ids, sorted; not the debug lines (a
// write that only stamps its rows again logs none of the full write's).
std::vector<std::string> log_lines(const std::string& text) {
    static const std::regex stamp("\\d{4}-\\d\\d-\\d\\dT[0-9:.]+[+0-9:Z]*");
    static const std::regex command("command_id=[0-9a-f-]+");
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const auto line = text.substr(at, end - at);
        if (line.find(" DEBUG ") == std::string::npos)
            out.push_back(std::regex_replace(std::regex_replace(line, stamp, "<t>"), command,
                                             "command_id=<id>"));
        at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A fleet's estate in a database of its own, its reports arriving as bytes.
class Estate {
  public:
    explicit Estate(std::size_t per_agent_scans = 10000)
        : budget_(std::make_shared<agent::ScanBudget>(
              agent::ScanBudgetLimits{2000, per_agent_scans, std::chrono::seconds(3600)})) {
        testsupport::with_activity_feed(state_, db_.pool());
        state_.scan_budget = budget_;
        exec(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)"
            " SELECT ('00000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid,"
            " 'web' || g, canonical_now(), canonical_now(), 'active', 'web' || g"
            " FROM generate_series(1, " +
            std::to_string(kFleet) + ") g");
    }
    void exec(const std::string& sql) {
        state_.pool->autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
    }
    void arrive(AppState& state, const std::string& agent, const std::string& bytes) {
        vesko_nats::handle_report_msg(
            state, nats::Message{"korvane.vesko." + agent + ".report", std::nullopt, bytes});
    }
    void send(int i, const std::string& bytes) { arrive(state_, agent_id(i), bytes); }
    void report_fleet(int round) {
        for (int i = 0; i < kFleet; ++i) send(i, report(i, round_time(round)));
    }
    // All at once, while a held table lock keeps the lanes busy with the
    // first reports, so that the later ones wait and are written together.
    void report_fleet_together(int round) {
        pqxx::connection hold(db_.url());
        pqxx::work lock(hold);
        lock.exec("LOCK TABLE certificate_observations IN EXCLUSIVE MODE");
        std::vector<std::thread> threads;
        for (int i = 0; i < kFleet; ++i) {
            threads.emplace_back([this, i, round] { send(i, report(i, round_time(round))); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lock.commit();
        for (auto& t : threads) t.join();
    }
    // Through a state and pool of their own, which know no earlier report,
    // as after a restart: the report is read.
    void report_afresh(int i, const std::string& bytes) {
        auto& state = afresh_.emplace_back();
        testsupport::with_activity_feed(state, db::Pool::connect(db_.url(), 4));
        state.scan_budget = budget_;
        arrive(state, agent_id(i), bytes);
    }
    std::string now() { return intaketest::database_now(*state_.pool); }
    db::Pool& pool() { return *state_.pool; }

  private:
    std::shared_ptr<agent::ScanBudget> budget_;
    testsupport::TestDatabase db_;
    AppState state_;
    std::deque<AppState> afresh_;  // kept, so that no later pool takes a remembered one's place
};

// Scans scoring 85 or more carry a verification code of the day.
class RepeatBytesTest : public intaketest::DbTest {
  protected:
    void SetUp() override {
        intaketest::DbTest::SetUp();
        ::setenv("BADGE_HMAC_SECRET", "repeat bytes test key", 1);
    }
    void TearDown() override {
        ::unsetenv("BADGE_HMAC_SECRET");
        intaketest::DbTest::TearDown();
    }
};

TEST_F(RepeatBytesTest, RepeatedBytesLeaveWhatReadReportsLeave) {
    Estate fast, read;
    // The first reports create the rows, the second ones confirm their
    // assets' blast radius, the third ones are remembered.
    for (auto* e : {&fast, &read})
        for (int r = 0; r < 3; ++r) e->report_fleet(r);
    // One by one, then together.
    for (int round = 3; round < 5; ++round) {
        SCOPED_TRACE(round);
        const auto since_fast = fast.now(), since_read = read.now();
        const auto unread = agent::reports_taken_unread();
        const auto stamped = agent::reports_stamped_again();
        std::string fast_log, read_log;
        {
            testsupport::LogCapture log;
            if (round == 3)
                fast.report_fleet(round);
            else
                fast.report_fleet_together(round);
            fast_log = log.text();
        }
        EXPECT_EQ(agent::reports_taken_unread() - unread, std::size_t{kFleet});
        EXPECT_EQ(agent::reports_stamped_again() - stamped, std::size_t{kFleet});
        {
            testsupport::LogCapture log;
            for (int i = 0; i < kFleet; ++i) read.report_afresh(i, report(i, round_time(round)));
            read_log = log.text();
        }
        EXPECT_EQ(agent::reports_taken_unread() - unread, std::size_t{kFleet});
        const auto got = tables(fast.pool(), since_fast);
        expect_same_tables(got, tables(read.pool(), since_read));
        if (round == 3) {
            EXPECT_EQ(log_lines(fast_log), log_lines(read_log));
        }
        // What the comparison covers: new scan rows with a code, the
        // activity entries and the agents' last seen.
        ASSERT_TRUE(got.count("scans"));
        EXPECT_EQ(
            std::count_if(got.at("scans").begin(), got.at("scans").end(),
                          [](const std::string& row) {
                              return row.find("\"scanned_at\": \"<moved>\"") != std::string::npos &&
                                     row.find("\"verification_code\": \"KOR-") != std::string::npos;
                          }),
            2 * kFleet);
        ASSERT_TRUE(got.count("activity_events"));
        EXPECT_EQ(std::count_if(got.at("activity_events").begin(), got.at("activity_events").end(),
                                [](const std::string& row) {
                                    return row.find("\"timestamp\": \"<moved>\"") !=
                                           std::string::npos;
                                }),
                  kFleet);
        for (const auto& row : got.at("agents"))
            EXPECT_NE(row.find("\"last_seen\": \"<moved>\""), std::string::npos) << row;
    }
}

// What happens between agent 0's remembered report and its next one.
struct Case {
    const char* name;
    std::function<std::string()> bytes;  // agent 0's next report
    std::string sql = "";                // another writer's change, if any
    bool unread = false;                 // taken from its bytes alone
    // Only stamped again; none where that depends on whether the agent
    // row's share committed first.
    std::optional<bool> stamped = false;
    std::size_t budget = 10000;  // scans agent 0 may store an hour
};

TEST_F(RepeatBytesTest, WhatMovedSinceTakesTheReading) {
    const auto next = [](const std::string& from, const std::string& to) {
        return [from, to] {
            auto r = report(0, round_time(3));
            r.replace(r.find(from), from.size(), to);
            return r;
        };
    };
    const std::vector<Case> cases = {
        {"only the time differs", [] { return report(0, round_time(3)); }, "", true, true},
        {"the same time again", [] { return report(0, round_time(2)); }, "", true, true},
        {"a blank between members", next(R"(,"hooks")", R"(, "hooks")"), "", false, true},
        {"another hook", next("/etc/hooks/reload", "/etc/hooks/restart"), "", false, std::nullopt},
        {"another interval", next("21600", "43200"), "", false, std::nullopt},
        {"a time that does not read", next(round_time(3), "yesterday")},
        {"a time as a number", next("\"" + round_time(3) + "\"", "1700000000")},
        {"a second time member",
         next(R"("hostname")", R"("timestamp":"2026-12-05T00:00:00Z","hostname")")},
        {"a member after the end", next(R"(21600)", R"(21600,"extra":1)")},
        {"more scans than the budget leaves", [] { return report(0, round_time(3)); }, "", false,
         false, 7},
        // Taken unread, then written in full when the write may not repeat.
        {"a scan's row deleted", [] { return report(0, round_time(3)); },
         "DELETE FROM scans WHERE hostname = '" + host("s", 0) + "'", true},
        {"a serving deleted", [] { return report(0, round_time(3)); },
         "DELETE FROM servings WHERE hostname = '" + host("s", 0) + "'", true},
        {"a renewal open for a scanned target", [] { return report(0, round_time(3)); },
         "INSERT INTO renewals (id, target_id, method, status, started_at) VALUES"
         " ('00000000-0000-4000-8000-0000000000aa', '" +
             db::scans::synthetic_target_id(host("s", 0), 443) +
             "', 'acme', 'pending', canonical_now())",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Estate fast(c.budget), read(c.budget);
        for (auto* e : {&fast, &read}) {
            for (int r = 0; r < 3; ++r) e->send(0, report(0, round_time(r)));
            if (!c.sql.empty()) e->exec(c.sql);
        }
        const auto since_fast = fast.now(), since_read = read.now();
        const auto unread = agent::reports_taken_unread();
        const auto stamped = agent::reports_stamped_again();
        std::string fast_log, read_log;
        {
            testsupport::LogCapture log;
            fast.send(0, c.bytes());
            fast_log = log.text();
        }
        EXPECT_EQ(agent::reports_taken_unread() - unread, c.unread ? 1u : 0u);
        if (c.stamped) {
            EXPECT_EQ(agent::reports_stamped_again() - stamped, *c.stamped ? 1u : 0u);
        }
        {
            testsupport::LogCapture log;
            read.report_afresh(0, c.bytes());
            read_log = log.text();
        }
        expect_same_tables(tables(fast.pool(), since_fast), tables(read.pool(), since_read));
        EXPECT_EQ(log_lines(fast_log), log_lines(read_log));
    }
}

// The key of a report's bytes leaves out the top-level time's value alone.
TEST(ReportBytes, TheKeyLeavesOutOnlyTheTopLevelTime) {
    const std::string base = R"({"a":1,"timestamp":"2026-01-01T00:00:00Z","b":{"timestamp":"x"}})";
    const auto key = [](const std::string& b) { return agent::report_bytes_key(b); };
    ASSERT_TRUE(key(base));
    struct Variant {
        const char* name;
        std::string bytes;
        bool same;
    };
    const std::vector<Variant> variants = {
        {"another time", R"({"a":1,"timestamp":"2027-05-05T10:00:00+02:00","b":{"timestamp":"x"}})",
         true},
        {"an escaped quote in the time", R"({"a":1,"timestamp":"2026\"x","b":{"timestamp":"x"}})",
         true},
        {"another nested time",
         R"({"a":1,"timestamp":"2026-01-01T00:00:00Z","b":{"timestamp":"y"}})", false},
        {"a blank more", R"({"a":1, "timestamp":"2026-01-01T00:00:00Z","b":{"timestamp":"x"}})",
         false},
        {"another value", R"({"a":2,"timestamp":"2026-01-01T00:00:00Z","b":{"timestamp":"x"}})",
         false},
        {"an empty time", R"({"a":1,"timestamp":"","b":{"timestamp":"x"}})", true},
        {"the members in another order",
         R"({"timestamp":"2026-01-01T00:00:00Z","a":1,"b":{"timestamp":"x"}})", false},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        const auto k = key(v.bytes);
        ASSERT_TRUE(k);
        EXPECT_EQ(*k == *key(base), v.same);
    }
    // Bytes that do not split so have no key.
    for (const std::string bytes :
         {R"([1])", R"({})", R"({"a":1})", R"({"timestamp":1})",
          R"({"timestamp":"a","timestamp":"b"})", R"({"timestamp":"a"} x)", R"({"timestamp":"a",})",
          R"({"timestamp":"a)", R"({"a":[1,{"b":"]"}],"timestamp":"a")",
          R"({"a" 1,"timestamp":"a"})", ""}) {
        SCOPED_TRACE(bytes);
        EXPECT_FALSE(key(bytes));
    }
    // Brackets inside strings are not structure.
    const auto quoted = key(R"({"a":[1,{"b":"]"}],"timestamp":"a"})");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted, key(R"({"a":[1,{"b":"]"}],"timestamp":"b"})"));
}

}  // namespace
