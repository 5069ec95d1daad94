// The intake end to end through a real nats-server: a simulated Vesko
// publishes each message kind and the rows, commands and log lines follow.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "activity.hpp"
#include "api/vesko_nats.hpp"
#include "core/clock.hpp"
#include "fixture.hpp"
#include "nats/client.hpp"
#include "support/feed_state.hpp"
#include "support/agent_simulator.hpp"
#include "support/log_capture.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

using intaketest::DbTest;
using namespace std::chrono_literals;

namespace {

// The members depend on one another in the order SetUp makes them: server, state, client, intake.
// TearDown undoes that order by hand instead of leaving it to the destructors.
class NatsIntakeTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped()) return;
        // The process id and the database name together keep the directories of parallel runs and
        // of successive tests apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("intake-nats-" + std::to_string(::getpid()) + "-" + tdb_->name());
        server_ = std::make_unique<testsupport::NatsServer>(dir_, testsupport::free_port());
        // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs, so from
        // here on it can meet a null state_.
        ASSERT_TRUE(server_->ready()) << server_->log();
        state_ = std::make_shared<AppState>();
        testsupport::with_activity_feed(*state_, pool_);
        state_->work = std::make_shared<boost::asio::thread_pool>(4);
        nats::ConnectOptions o;
        o.url = server_->url();
        state_->nats = nats::Client::connect(o);
        // The client has to be in the state by now: run() returns null for a state without one, as
        // the last test shows.
        intake_ = vesko_nats::run(state_);
        ASSERT_TRUE(intake_);
        // Core NATS drops a message nobody has subscribed to yet, so what the client has sent is
        // flushed to the server, within five seconds, before a test publishes.
        state_->nats->flush(5s);
    }
    // The intake goes first so that no new work arrives, then the pool is joined while the client
    // still exists for work in progress, and the server stops last.
    void TearDown() override {
        intake_.reset();
        if (state_) {
            state_->work->join();
            state_->nats.reset();
        }
        server_.reset();
    }

    // Polls until the query answers `want` (the intake is asynchronous).
    std::string eventually(const std::string& sql, const std::string& want) {
        std::string got;
        // A hundred tries 50 ms apart give up after about five seconds. The last value read is
        // returned even then, so a failing EXPECT_EQ shows what was there.
        for (int i = 0; i < 100; ++i) {
            got = one(sql);
            if (got == want) break;
            std::this_thread::sleep_for(50ms);
        }
        return got;
    }

    std::filesystem::path dir_;
    std::unique_ptr<testsupport::NatsServer> server_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<vesko_nats::Intake> intake_;
};

// `extra` is pasted in before the closing brace as it stands, so it must be empty or start with a
// comma.
std::string report(const std::string& agent_id, const std::string& extra) {
    return R"({"agent_id":")" + agent_id +
           R"(","hostname":"web1.test","timestamp":"2026-12-19T00:00:00Z")" + extra + "}";
}

}  // namespace

TEST_F(NatsIntakeTest, ReportsHeartbeatsAndDecisionsArrive) {
    testsupport::LogCapture logs;
    const auto agent = add_agent("web1.test");
    testsupport::AgentSimulator vesko({server_->url(), agent, std::nullopt});

    const std::string scan =
        R"({"target":"a.example.test","port":443,"findings":[],"certificate":{"subject":"a.example.test",)"
        R"("issuer":"Test CA","serial":"0A","not_before":"2026-01-01T00:00:00Z",)"
        R"("not_after":"2027-01-01T00:00:00Z","sans":["a.example.test"],"key_type":"ECDSA",)"
        R"("key_size":256,"sig_alg":"ecdsa-with-SHA256","days_to_expiry":100}})";
    // The three declared targets cover a mixed-case name with a port, a bare name and a comment
    // line. They end up as two rows: shop.test:8443, and shop.test:443 with the default port.
    vesko.publish("report", report(agent, R"(,"scan_results":[)" + scan +
                                              R"(],"declared_targets":["Shop.TEST:8443","shop.test","# c"],)"
                                              R"("scan_interval_seconds":3600)"));
    auto cmds = vesko.wait_commands(1);
    // An ASSERT, because cmds[0] is read next.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["command"], "set_scan_interval");
    // The agent reported 3600 seconds and the server wants 21600, six hours; the difference is
    // what causes the command.
    EXPECT_EQ(cmds[0]["payload"], nlohmann::json({{"seconds", 21600}}));
    EXPECT_EQ(eventually("SELECT scan_type FROM scans WHERE hostname = 'a.example.test'", "agent_report"),
              "agent_report");
    EXPECT_EQ(eventually("SELECT message FROM activity_events WHERE category = 'scan'",
                         "Scan completed for `a.example.test` - score 100 (Exceptional)"),
              "Scan completed for `a.example.test` - score 100 (Exceptional)");
    EXPECT_EQ(one("SELECT string_agg(hostname || ':' || port, ',' ORDER BY port) FROM agent_declared_targets"),
              "shop.test:443,shop.test:8443");
    EXPECT_EQ(one("SELECT scan_interval_running_seconds FROM agents"), "3600");
    EXPECT_NE(logs.text().find("scan interval: dispatched set_scan_interval"), std::string::npos);

    // A second report finds the open command and queues nothing more.
    vesko.publish("report", report(agent, R"(,"scan_interval_seconds":3600)"));
    vesko.publish("heartbeat", "");
    // An absence cannot be polled for, so a fixed wait gives a wrong second command time to show
    // up.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(one("SELECT count(*) FROM commands"), "1");
    // Asks for two commands and gives up after 300 ms with the one already received.
    EXPECT_EQ(vesko.wait_commands(2, 300ms).size(), 1u);

    // Policy status and a divergent decision through the same intake.
    vesko.publish("policy_status",
                  R"({"event_type":"acceptance_policy_applied","fleet_scope":"default","envelope_version":3,)"
                  R"("policy_generated_at":"2025-03-01T00:00:00Z","validated_at":"2025-03-01T03:04:05+02:00",)"
                  R"("signing_key_id":"k"})");
    // The time is stored in UTC: 03:04:05 at +02:00 becomes 01:04:05.
    EXPECT_EQ(eventually("SELECT policy_validated_at FROM acceptance_policy_pull_status",
                         "2025-03-01T01:04:05+00:00"),
              "2025-03-01T01:04:05+00:00");
    vesko.publish("verification_decision",
                  R"({"event_type":"verification_decision","mode":"enforce","local_resource_uri":"spiffe://t/agent/x",)"
                  R"("would_accept":true,"observed_accept":false,"evaluated_at":"2025-03-01T00:00:00Z"})");
    // would_accept is true and observed_accept false, and this disagreement opens the review with
    // a count of one.
    EXPECT_EQ(eventually("SELECT occurrence_count FROM verifier_divergence_reviews", "1"), "1");
    EXPECT_EQ(one("SELECT actor FROM audit_log WHERE event_type = 'verification_decision'"), "vesko:" + agent);

    // A malformed payload is logged and dropped.
    vesko.publish("report", "{not json");
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(logs.text().find("vesko_nats: invalid report payload"), std::string::npos);
}

// Uses no fixture, so it runs without a database or a nats-server.
TEST(NatsIntakeWithoutClient, OnlyTheDebugLine) {
    testsupport::LogCapture logs;
    auto state = std::make_shared<AppState>();
    EXPECT_EQ(vesko_nats::run(state), nullptr);
    EXPECT_NE(logs.text().find("vesko_nats: not configured, subscriber not started"), std::string::npos);
}
