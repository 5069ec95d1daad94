// Reports sent while PostgreSQL is down are written once it is back: the
// real binary on a PostgreSQL cluster of the test's own, stopped and started
// again by its data folder, and a simulated Vesko on a real nats-server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "own_services.hpp"
#include "support/agent_simulator.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/spawn.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using outage_e2e::scalar;

// GoogleTest builds a new fixture for each test, so stopping the cluster in one test leaves the
// other's alone.
class ReportOutage : public outage_e2e::OwnServices {
  protected:
    void SetUp() override {
        start_services("report-outage");
        // A skip or a failed ASSERT inside start_services returns from that method only, not from
        // here. Without this check start_ostrel would go on without a usable cluster or
        // environment.
        if (IsSkipped() || HasFatalFailure()) return;
        start_ostrel();
    }
};

TEST_F(ReportOutage, ReportsSentWhileTheDatabaseIsDownAreWrittenInOrderOnceItIsBack) {

    const auto agent = core::new_uuid_v4();
    // scalar swallows database errors and returns an empty string, so a failed insert shows only
    // in the count below.
    scalar(pg_->url(),
           "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES ('" +
               agent + "', 'web1', canonical_now(), canonical_now(), 'active', 'web1')");
    ASSERT_EQ(scalar(pg_->url(), "SELECT count(*) FROM agents"), "1");
    // As a local it is destroyed when the test body ends, before TearDown takes the nats-server
    // away.
    testsupport::AgentSimulator vesko({nats_->url(), agent, std::nullopt});
    // Each report has a host and a second of its own: n = 3 gives h3.outage.test at 00:00:03Z. The
    // timestamp has room for one digit, so n must stay below 10.
    const auto report = [&](int n) {
        const std::string host = "h" + std::to_string(n) + ".outage.test";
        return nlohmann::json{
            {"agent_id", agent},
            {"hostname", "web1"},
            {"timestamp", "2026-12-19T00:00:0" + std::to_string(n) + "Z"},
            {"declared_targets", {host}},
            {"scan_results",
             {{{"target", host}, {"port", 443}, {"findings", nlohmann::json::array()}}}}}
            .dump();
    };

    pg_->stop();
    // An empty result means the query failed; a server still up would answer "1".
    ASSERT_EQ(scalar(pg_->url(), "SELECT 1"), "");
    constexpr int kReports = 6;
    for (int n = 1; n <= kReports; ++n) {
        ASSERT_EQ(vesko.publish("report", report(n)), "");
        std::this_thread::sleep_for(100ms);
    }
    vesko.flush();
    // Waits about 5 s at most and does not fail by itself if the text never appears.
    for (int i = 0; i < 100 && ostrel_->output().find("holding reports") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2s);
    // Same data folder and port as before, so the agent's row is still there and url() still
    // holds.
    ASSERT_TRUE(pg_->start());

    // Gives an empty string while the server cannot be reached, which the loop below takes as not
    // there yet.
    const auto scans = [&] {
        return scalar(pg_->url(), "SELECT count(*) FROM scans WHERE hostname LIKE '%.outage.test'");
    };
    for (int i = 0; i < 300 && scans() != std::to_string(kReports); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(scans(), std::to_string(kReports)) << ostrel_->output();
    // Written in the order they came: the last report's declarations stand.
    EXPECT_EQ(scalar(pg_->url(), "SELECT string_agg(hostname, ',') FROM agent_declared_targets"),
              "h" + std::to_string(kReports) + ".outage.test");
    EXPECT_NE(ostrel_->output().find("vesko_nats: held reports written"), std::string::npos)
        << ostrel_->output();
    // The server kept serving through the outage.
    EXPECT_TRUE(
        ostrel_->wait_http("http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + "/health", 10s));
}

// A report over the scan bound, sent while the database is down: its share
// is written once it is back, and the one warning counts what that wrote.
TEST_F(ReportOutage, AFloodHeldThroughAnOutageIsToldOnceItsShareIsWritten) {
    const auto agent = core::new_uuid_v4();
    scalar(pg_->url(),
           "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES ('" +
               agent + "', 'flood1', canonical_now(), canonical_now(), 'active', 'flood1')");
    testsupport::AgentSimulator vesko({nats_->url(), agent, std::nullopt});
    nlohmann::json scans = nlohmann::json::array();
    // All 10000 entries name the same target and port, and they travel in one report.
    for (int i = 0; i < 10000; ++i) scans.push_back({{"target", "flood.corp.test"}, {"port", 443}});

    pg_->stop();
    ASSERT_EQ(vesko.publish("report", nlohmann::json{{"agent_id", agent},
                                                     {"hostname", "flood1"},
                                                     {"timestamp", "2026-12-19T00:00:00Z"},
                                                     {"scan_results", scans}}
                                          .dump()),
              "");
    vesko.flush();
    for (int i = 0; i < 200 && ostrel_->output().find("holding reports") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pg_->start());

    const auto flooded = [&] {
        return scalar(pg_->url(), "SELECT count(*) FROM scans WHERE hostname = 'flood.corp.test'");
    };
    // Polls for about a minute or more and stops only on exactly 20. A count that jumps past it
    // runs the loop out and fails the check below.
    for (int i = 0; i < 1200 && flooded() != "20"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(flooded(), "20") << ostrel_->output();
    // The warning may reach the output after the rows are visible, so it gets a wait of its own.
    for (int i = 0; i < 200 && ostrel_->output().find("over their bound") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    // One copy of the output, so the offsets found below all refer to the same text.
    const auto out = ostrel_->output();
    const auto warn = out.find("agent scans over their bound");
    ASSERT_NE(warn, std::string::npos) << out;
    // Searching from one character past the first match finds only a second warning.
    EXPECT_EQ(out.find("agent scans over their bound", warn + 1), std::string::npos) << out;
    const auto line = out.substr(warn, out.find('\n', warn) - warn);
    // The space after kept=20 keeps a longer number such as 200 from matching.
    EXPECT_NE(line.find("scans=10000 stored=2000 kept=20 "), std::string::npos) << line;
}

}  // namespace
