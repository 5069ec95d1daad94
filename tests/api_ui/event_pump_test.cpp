// The event stream's loop against an in-process socket: lag, wake-ups, ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/ui/event_stream.hpp"

namespace {

namespace asio = boost::asio;

// A browser that reads everything at once and sends nothing until told to
// close; everything it received is kept.
class FakeSocket final : public http::WebSocket {
  public:
    explicit FakeSocket(asio::io_context& io) : io_(io), peer_(io) {}
    asio::any_io_executor executor() const override { return io_.get_executor(); }
    asio::awaitable<bool> send_text(std::string text) override {
        if (closed_) co_return false;
        received.push_back(std::move(text));
        co_return true;
    }
    asio::awaitable<bool> discard_next() override {
        while (!closed_ && !browser_closes_) {
            boost::system::error_code ec;
            peer_.expires_at(asio::steady_timer::time_point::max());
            co_await peer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (pending_texts_ > 0) {
                --pending_texts_;
                co_return true;  // a text from the browser: dropped
            }
        }
        co_return false;
    }
    void close() override {
        closed_ = true;
        peer_.cancel();
    }
    void browser_sends_text() {
        ++pending_texts_;
        peer_.cancel();
    }
    void browser_closes() {
        browser_closes_ = true;
        peer_.cancel();
    }
    bool closed() const { return closed_; }

    std::vector<std::string> received;

  private:
    asio::io_context& io_;
    asio::steady_timer peer_;
    bool closed_ = false;
    bool browser_closes_ = false;
    int pending_texts_ = 0;
};

struct Running {
    asio::io_context io;
    std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>(io);
    bool done = false;

    void start(events::DashboardReceiver rx) {
        asio::co_spawn(io, api::ui::events::pump(socket, std::move(rx)),
                       [this](std::exception_ptr) { done = true; });
    }
    void settle() {
        io.restart();
        io.poll();
    }
};

events::DashboardEvent scan(int i) {
    return events::ScanReportReceived{"agent-" + std::to_string(i), "h"};
}

TEST(EventPump, ALaggedConnectionGetsResyncThenTheHeldEventsAndStaysOpen) {
    auto tx = events::make_dashboard_channel();
    auto rx = tx.subscribe();
    for (int i = 0; i < 300; ++i) tx.send(scan(i));  // the browser is 44 behind
    Running r;
    r.start(std::move(rx));
    r.settle();
    ASSERT_EQ(r.socket->received.size(), 1u + 256u);
    EXPECT_EQ(r.socket->received[0], R"({"type":"Resync"})");
    EXPECT_EQ(r.socket->received[1],
              R"({"type":"ScanReportReceived","agent_id":"agent-44","hostname":"h"})");
    EXPECT_EQ(r.socket->received.back(),
              R"({"type":"ScanReportReceived","agent_id":"agent-299","hostname":"h"})");

    // Still open: a later event wakes the loop, and texts from the browser
    // change nothing.
    r.socket->browser_sends_text();
    tx.send(events::FleetAssetChanged{"f1", "shop.test"});
    r.settle();
    EXPECT_FALSE(r.done);
    ASSERT_EQ(r.socket->received.size(), 258u);
    EXPECT_EQ(r.socket->received.back(),
              R"({"type":"FleetAssetChanged","fleet_id":"f1","hostname":"shop.test"})");

    // The channel closing ends the connection.
    { auto gone = std::move(tx); }
    r.settle();
    EXPECT_TRUE(r.done);
    EXPECT_TRUE(r.socket->closed());
}

TEST(EventPump, ABrowserThatClosesEndsOnlyItsOwnConnection) {
    auto tx = events::make_dashboard_channel();
    Running a, b;
    a.start(tx.subscribe());
    b.start(tx.subscribe());
    tx.send(scan(1));
    a.settle();
    b.settle();
    a.socket->browser_closes();
    a.settle();
    EXPECT_TRUE(a.done);
    EXPECT_EQ(tx.receiver_count(), 1u);  // its receiver was dropped

    tx.send(scan(2));
    b.settle();
    EXPECT_FALSE(b.done);
    EXPECT_EQ(b.socket->received.size(), 2u);
    EXPECT_EQ(a.socket->received.size(), 1u);
    b.socket->browser_closes();
    b.settle();
    EXPECT_TRUE(b.done);
}

}  // namespace
