// The intake end to end through a real nats-server: a simulated Vesko
// publishes each message kind and the rows, commands and log lines follow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <pqxx/pqxx>

#include <boost/asio/thread_pool.hpp>

#include "activity/activity.hpp"
#include "api/vesko_nats.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "services/intake/fixture.hpp"
#include "nats/client.hpp"
#include "support/agent_simulator.hpp"
#include "support/feed_state.hpp"
#include "support/log_capture.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

using intaketest::DbTest;
using namespace std::chrono_literals;

namespace {

// Gives each test its own nats-server, application state and running intake on top of the database
// from DbTest. Tests that need other intake options reset intake_ and start their own on the same
// state_.
class NatsIntakeTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so without this check the
        // server would be started for a skipped test.
        if (IsSkipped()) return;
        // The process id and the database name together keep parallel test runs out of each
        // other's server directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("intake-nats-" + std::to_string(::getpid()) + "-" + tdb_->name());
        server_ = std::make_unique<testsupport::NatsServer>(dir_, testsupport::free_port());
        ASSERT_TRUE(server_->ready()) << server_->log();
        state_ = std::make_shared<AppState>();
        testsupport::with_activity_feed(*state_, pool_);
        state_->work = std::make_shared<boost::asio::thread_pool>(4);
        nats::ConnectOptions o;
        o.url = server_->url();
        state_->nats = nats::Client::connect(o);
        intake_ = vesko_nats::run(state_);
        ASSERT_TRUE(intake_);
        // Flushes the subscriptions to the server, so that a test body may publish at once without
        // its first message being lost.
        state_->nats->flush(5s);
    }
    void TearDown() override {
        // Stops the intake before the pool is joined, so no new handlers are queued behind the
        // join, and drops the client and the server once the handlers are done.
        intake_.reset();
        // TearDown also runs after a skip or a failed assertion in SetUp, and state_ is still null
        // if SetUp stopped before creating it.
        if (state_) {
            state_->work->join();
            state_->nats.reset();
        }
        server_.reset();
    }

    // Polls until the query answers `want` (the intake is asynchronous).
    std::string eventually(const std::string& sql, const std::string& want) {
        // The last answer is returned even when the roughly 5 seconds run out, so the caller's
        // EXPECT_EQ shows what the database really held.
        std::string got;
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

// The extra text is spliced in just before the closing brace, so it must be empty or begin with a
// comma, as in ,"scan_interval_seconds":3600.
std::string report(const std::string& agent_id, const std::string& extra) {
    return R"({"agent_id":")" + agent_id +
           R"(","hostname":"web1.test","timestamp":"2026-12-19T00:00:00Z")" + extra + "}";
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Waits until `done` holds, up to `limit`.
template <class F>
bool within(std::chrono::milliseconds limit, F done) {
    // The condition is tested before the deadline, so it is checked at least once, and it still
    // counts if it comes true during the last 20 ms sleep.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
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
    vesko.publish("report", report(agent, R"(,"scan_results":[)" + scan +
                                              R"(],"declared_targets":["Shop.TEST:8443","shop.test","# c"],)"
                                              R"("scan_interval_seconds":3600)"));
    // The report says the agent runs at 3600 seconds while the command that comes back asks for
    // 21600. That difference is what makes the intake dispatch it.
    auto cmds = vesko.wait_commands(1);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["command"], "set_scan_interval");
    EXPECT_EQ(cmds[0]["payload"], nlohmann::json({{"seconds", 21600}}));
    EXPECT_EQ(eventually("SELECT scan_type FROM scans WHERE hostname = 'a.example.test'", "agent_report"),
              "agent_report");
    // Waiting for the scan's activity event also paces the checks below, which read once and need
    // the report's other rows to be there by then.
    EXPECT_EQ(eventually("SELECT message FROM activity_events WHERE category = 'scan'",
                         "Scan completed for `a.example.test` - score 100 (Exceptional)"),
              "Scan completed for `a.example.test` - score 100 (Exceptional)");
    // Three declared lines become two rows: the host is lower-cased, the bare name gets port 443
    // and the "# c" line is dropped.
    EXPECT_EQ(one("SELECT string_agg(hostname || ':' || port, ',' ORDER BY port) FROM agent_declared_targets"),
              "shop.test:443,shop.test:8443");
    EXPECT_EQ(one("SELECT scan_interval_running_seconds FROM agents"), "3600");
    EXPECT_NE(logs.text().find("scan interval: dispatched set_scan_interval"), std::string::npos);

    // A second report finds the open command and queues nothing more.
    vesko.publish("report", report(agent, R"(,"scan_interval_seconds":3600)"));
    vesko.publish("heartbeat", "");
    // Nothing can be polled for when the expected result is that no row appears, so the test gives
    // the intake a fixed time to misbehave.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(one("SELECT count(*) FROM commands"), "1");
    // Asks for two commands and lets the 300 ms run out, so a size of one shows that no second
    // command was published.
    EXPECT_EQ(vesko.wait_commands(2, 300ms).size(), 1u);

    // Policy status and a divergent decision through the same intake.
    vesko.publish("policy_status",
                  R"({"event_type":"acceptance_policy_applied","fleet_scope":"default","envelope_version":3,)"
                  R"("policy_generated_at":"2025-03-01T00:00:00Z","validated_at":"2025-03-01T03:04:05+02:00",)"
                  R"("signing_key_id":"k"})");
    // The time is stored in UTC: 03:04:05 at offset +02:00 becomes 01:04:05+00:00.
    EXPECT_EQ(eventually("SELECT policy_validated_at FROM acceptance_policy_pull_status",
                         "2025-03-01T01:04:05+00:00"),
              "2025-03-01T01:04:05+00:00");
    exec(
        "INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at) VALUES "
        "('res-x', 'spiffe://t/agent/x', 'agent', canonical_now(), canonical_now())");
    exec(
        "INSERT INTO bindings (id, identity_id, resource_id, status, created_at, updated_at) "
        "VALUES ('bind-x', $1::uuid, 'res-x', 'active', canonical_now(), canonical_now())",
        agent);
    vesko.publish("verification_decision",
                  R"({"event_type":"verification_decision","mode":"enforce","local_resource_uri":"spiffe://t/agent/x",)"
                  R"("would_accept":true,"observed_accept":false,"evaluated_at":"2025-03-01T00:00:00Z"})");
    // would_accept is true and observed_accept is false, and this disagreement is what opens a
    // divergence review with a count of 1.
    EXPECT_EQ(eventually("SELECT occurrence_count FROM verifier_divergence_reviews", "1"), "1");
    EXPECT_EQ(one("SELECT actor FROM audit_log WHERE event_type = 'verification_decision'"), "vesko:" + agent);

    // A malformed payload is logged and dropped.
    vesko.publish("report", "{not json");
    std::this_thread::sleep_for(300ms);
    EXPECT_NE(logs.text().find("vesko_nats: invalid report payload"), std::string::npos);
}

TEST(NatsIntakeWithoutClient, OnlyTheDebugLine) {
    testsupport::LogCapture logs;
    // A fresh state has no NATS client, and run answers that with a null intake and a log line
    // instead of an error.
    auto state = std::make_shared<AppState>();
    EXPECT_EQ(vesko_nats::run(state), nullptr);
    EXPECT_NE(logs.text().find("vesko_nats: not configured, subscriber not started"), std::string::npos);
}

// A subscription that fails is tried again until it stands; the ones made
// meanwhile keep working, and the rest of the intake never gives up.
TEST_F(NatsIntakeTest, AFailedSubscriptionIsTriedAgainUntilItStands) {
    // The fixture's intake has to go before the capture starts: it would handle the same messages
    // as the new one, and its log lines would upset the exact counts below.
    intake_.reset();
    testsupport::LogCapture logs;
    // Atomic because the subscribe hook may be called from a retry thread while the test thread
    // reads the count.
    std::atomic<int> failures{0};
    vesko_nats::IntakeOptions o;
    o.retry_wait = 50ms;
    o.subscribe = [&, client = state_->nats](const std::string& subject, auto handler, auto post,
                                             auto limits) {
        // The first two attempts at the ack subject throw and the third goes to the real client.
        // Other subjects pass straight through, so they stand while ack is being retried.
        if (subject == "korvane.vesko.*.ack" && failures < 2) {
            ++failures;
            throw core::Error("nats: permissions violation");
        }
        return client->subscribe(subject, std::move(handler), std::move(post), limits);
    };
    intake_ = vesko_nats::run(state_, o);
    // A failed first attempt must not make run return null; subscribed() turns true later, once
    // the ack stream stands as well.
    ASSERT_TRUE(intake_);
    ASSERT_TRUE(within(5s, [&] { return intake_->subscribed(); }));
    EXPECT_EQ(failures.load(), 2);
    EXPECT_EQ(occurrences(logs.text(), "vesko_nats: subscribe ack failed"), 2u) << logs.text();
    // The line may follow the flag by a moment.
    EXPECT_TRUE(within(
        5s, [&] { return occurrences(logs.text(), "vesko_nats: subscribed to korvane.vesko.*.") == 1u; }))
        << logs.text();

    // Every stream then works, the retried one included.
    const auto agent = add_agent("web1.test");
    // An old, fixed last_seen makes the heartbeat's effect visible as a simple change of value.
    exec("UPDATE agents SET last_seen = '2020-01-01T00:00:00+00:00'");
    testsupport::AgentSimulator vesko({server_->url(), agent, std::nullopt});
    // The retried subscription was made after the flush in SetUp, so the client is flushed again
    // before publishing.
    state_->nats->flush(5s);
    vesko.publish("heartbeat", "");
    EXPECT_TRUE(within(
        5s, [&] { return one("SELECT last_seen FROM agents") != "2020-01-01T00:00:00+00:00"; }));
    // The bad command id turns up in the log once the handler has run, which proves the ack stream
    // works without a command row.
    vesko.publish("ack", R"({"command_id":"not-a-uuid","status":"completed"})");
    EXPECT_TRUE(within(5s, [&] { return logs.text().find("not-a-uuid") != std::string::npos; }))
        << logs.text();
}

// Reports wait on their own executor: while every report is stuck (here
// behind a lock on their agent's row) the other messages still run, a full
// queue says so once per burst, and no held-back report is lost.
TEST_F(NatsIntakeTest, ReportsNeverHoldUpTheOtherMessages) {
    intake_.reset();
    testsupport::LogCapture logs;
    vesko_nats::IntakeOptions o;
    o.report_threads = 1;
    // One thread and a queue of two can hold about three reports, so a burst of 20 is sure to
    // overflow.
    o.report_queue = 2;
    intake_ = vesko_nats::run(state_, o);
    // No wait here: when no subscription fails, they must already stand by the time run returns.
    ASSERT_TRUE(intake_ && intake_->subscribed());
    const auto busy = add_agent("busy.test");
    const auto other = add_agent("other.test");
    exec("UPDATE agents SET last_seen = '2020-01-01T00:00:00+00:00'");
    testsupport::AgentSimulator reporter({server_->url(), busy, std::nullopt});
    testsupport::AgentSimulator beater({server_->url(), other, std::nullopt});
    state_->nats->flush(5s);
    // Counts reports whose handling has begun. The line must come before the locked row is needed,
    // since the test expects to see it while the report is stuck.
    const auto received = [&] {
        return occurrences(logs.text(), "Agent report received agent_id=" + busy);
    };

    // The second round shows that the warning is armed again after a quiet spell, and not given
    // just once in the intake's life.
    for (int burst = 1; burst <= 2; ++burst) {
        // The lock needs a connection and transaction of its own, which stay open while the other
        // queries of this round run elsewhere.
        pqxx::connection c(tdb_->url());
        pqxx::work hold(c);
        hold.exec_params("SELECT 1 FROM agents WHERE id = $1::uuid FOR UPDATE", busy);
        const auto before = received();
        for (int i = 0; i < 20; ++i) reporter.publish("report", report(busy, ""));
        ASSERT_TRUE(reporter.flush());
        // The captured log is not cleared between rounds, so the count to wait for is 1 in the
        // first burst and 2 in the second.
        ASSERT_TRUE(within(5s, [&] {
            return occurrences(logs.text(), "vesko_nats: report queue full") == std::size_t(burst);
        })) << logs.text();

        // The work pool has threads to spare: the heartbeat goes through.
        exec("UPDATE agents SET last_seen = '2020-01-01T00:00:00+00:00' WHERE id = $1::uuid",
             other);
        beater.publish("heartbeat", "");
        EXPECT_TRUE(within(3s, [&] {
            return one("SELECT last_seen FROM agents WHERE id = $1::uuid", other) !=
                   "2020-01-01T00:00:00+00:00";
        })) << "a heartbeat waited behind reports";
        EXPECT_EQ(received(), before + 1);  // one report at a time, the rest held back

        // Ending the transaction frees the agent's row, and the stuck report and those behind it
        // can proceed.
        hold.abort();
        // The count must reach all 20 of this burst: reports beyond the queue's size are held
        // back, not dropped.
        EXPECT_TRUE(within(10s, [&] { return received() == before + 20; })) << received();
        // Without this pause the next round could count as the same burst, give no second warning
        // and fail the wait above.
        std::this_thread::sleep_for(1500ms);  // a quiet queue ends the burst
    }
    // Each burst is told once.
    EXPECT_EQ(occurrences(logs.text(), "vesko_nats: report queue full"), 2u);
}
