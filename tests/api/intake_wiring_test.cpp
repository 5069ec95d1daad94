// The NATS intake hands acknowledgements to the acknowledgement handler.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "activity/activity.hpp"
#include "api/vesko_nats.hpp"
#include "core/clock.hpp"
#include "nats/client.hpp"
#include "support/feed_state.hpp"
#include "support/agent_simulator.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/store_test.hpp"

using namespace std::chrono_literals;

namespace {

class AckIntake : public testsupport::StoreTest {};

TEST_F(AckIntake, AnAckOnTheAgentSubjectMovesItsCommand) {
    // The database name in the path keeps tests on different databases from sharing a server
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("ack-intake-" + tdb_->name());
    testsupport::NatsServer server(dir, testsupport::free_port());
    ASSERT_TRUE(server.ready()) << server.log();
    auto state = std::make_shared<AppState>();
    testsupport::with_activity_feed(*state, tdb_->pool());
    state->work = std::make_shared<boost::asio::thread_pool>(2);
    nats::ConnectOptions o;
    o.url = server.url();
    state->nats = nats::Client::connect(o);
    auto intake = vesko_nats::run(state);
    ASSERT_TRUE(intake);
    // A message published before the server knows the subscription would not reach the intake, so
    // subscriptions are flushed out before the simulator speaks.
    state->nats->flush(5s);

    const auto agent = add_agent("web1.test");
    const auto cmd = add_command(agent);
    testsupport::AgentSimulator vesko({server.url(), agent, std::nullopt});
    vesko.publish("ack", testsupport::AgentSimulator::ack(cmd, "completed"));
    std::string status;
    // Up to 100 polls at 50 ms, about 5 seconds, because the acknowledgement is handled
    // asynchronously.
    for (int i = 0; i < 100 && status != "completed"; ++i) {
        std::this_thread::sleep_for(50ms);
        status = value("SELECT status FROM commands WHERE id = $1::uuid", cmd);
    }
    EXPECT_EQ(status, "completed");
    // Read once without polling, so the audit row has to be visible as soon as the completed
    // status is.
    EXPECT_EQ(value("SELECT actor FROM audit_log WHERE event_type = 'command_completed'"),
              "agent:" + agent);

    // The intake goes first so that no new work arrives, join lets handlers already on the pool
    // finish, and the client goes last.
    intake.reset();
    state->work->join();
    state->nats.reset();
}

}  // namespace
