// The event stream's loop against an in-process socket: lag, wake-ups, ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <optional>

#include "api/ui/event_stream.hpp"
#include "auth/live_streams.hpp"

namespace {

namespace asio = boost::asio;

// A browser that reads everything at once and sends nothing until told to
// close; everything it received is kept.
class FakeSocket final : public http::WebSocket {
  public:
    // The timer lives on the same io_context as the pump and serves as a signal: it never expires,
    // and cancelling it wakes whoever waits in discard_next.
    explicit FakeSocket(asio::io_context& io) : io_(io), peer_(io) {}
    asio::any_io_executor executor() const override { return io_.get_executor(); }
    // Completes without suspending, so the pump can hand over a whole backlog within one poll.
    // After close it refuses text and leaves received as it was.
    asio::awaitable<bool> send_text(std::string text) override {
        if (closed_) co_return false;
        received.push_back(std::move(text));
        co_return true;
    }
    asio::awaitable<bool> discard_next() override {
        while (!closed_ && !browser_closes_) {
            boost::system::error_code ec;
            // No expiry can end this wait, only cancel(). The error code is captured so that the
            // cancellation is not thrown into the coroutine; the flags and the counter then say
            // why it woke.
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
        // The flag alone would leave a waiting discard_next asleep; the cancel lets it see the
        // flag and return false.
        closed_ = true;
        peer_.cancel();
    }
    asio::awaitable<void> close_with(unsigned short code) override {
        close_code = code;
        close();
        co_return;
    }
    void browser_sends_text() {
        ++pending_texts_;
        peer_.cancel();
    }
    void browser_closes() {
        // Leaves closed_ untouched, so closed() turns true through close() or close_with(), never
        // through the browser's own act.
        browser_closes_ = true;
        peer_.cancel();
    }
    bool closed() const { return closed_; }

    std::vector<std::string> received;
    std::optional<unsigned short> close_code;

  private:
    asio::io_context& io_;
    asio::steady_timer peer_;
    bool closed_ = false;
    bool browser_closes_ = false;
    int pending_texts_ = 0;
};

// One connection with an io_context of its own, so a test can advance one pump while another
// stands still. The context is declared before the socket because the socket's timer refers to it
// and must be destroyed first.
struct Running {
    asio::io_context io;
    std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>(io);
    bool done = false;

    void start(events::DashboardReceiver rx,
               std::optional<api::ui::events::SessionWatch> watch = std::nullopt) {
        // The handler ignores the exception it is given, so done means that the pump ended, by
        // return or by throw. Nothing runs until the test drives io.
        asio::co_spawn(io, api::ui::events::pump(socket, std::move(rx), std::move(watch)),
                       [this](std::exception_ptr) { done = true; });
    }
    // Runs until the connection ends or the time is up.
    void run_until_done(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < end) {
            // A context that ran out of work stays stopped, and run_for would return at once
            // without restart(). Slices of 10 ms let done and the deadline be looked at in
            // between.
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
    }
    void settle() {
        // poll() runs what is ready and does not wait for timers still to expire, so it suits ends
        // that need no time to pass.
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
    // The counts rest on the channel holding 256 events: 300 sent less 256 held leaves 44 lost,
    // agent-0 to agent-43, so the first one after Resync is agent-44.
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

// The watch is given the pool for its work and may read alive there while the test writes it,
// hence the atomics. The check captures this, so a Watched must outlive the pumps that use it.
struct Watched {
    std::shared_ptr<auth::LiveStreams> streams = std::make_shared<auth::LiveStreams>();
    asio::thread_pool work{1};
    std::atomic<bool> alive{true};
    std::atomic<int> checks{0};

    api::ui::events::SessionWatch watch(const std::string& session,
                                        std::chrono::system_clock::duration expires_in) {
        api::ui::events::SessionWatch w;
        w.place = streams->open(session, "user-" + session);
        w.expires_at = std::chrono::system_clock::now() + expires_in;
        w.recheck_every = std::chrono::milliseconds(20);
        w.alive = [this] {
            ++checks;
            return alive.load();
        };
        w.work = work.get_executor();
        return w;
    }
};

TEST(EventPump, AStreamEndsWith1008WhenItsSessionEnds) {
    enum class End { session_gone, expiry, logout, user };
    for (const auto end : {End::session_gone, End::expiry, End::logout, End::user}) {
        auto tx = events::make_dashboard_channel();
        Watched w;
        Running ending, other;
        const auto hours = std::chrono::hours(1);
        // The expiry of 150 ms lies beyond the first run of 100 ms, in which nothing may end, and
        // well inside the later run of 3 seconds.
        ending.start(tx.subscribe(),
                     w.watch("s1", end == End::expiry ? std::chrono::milliseconds(150) : hours));
        other.start(tx.subscribe(), w.watch("s2", hours));
        ending.run_until_done(std::chrono::milliseconds(100));
        ASSERT_FALSE(ending.done) << static_cast<int>(end);
        switch (end) {
            case End::session_gone:
                // Both watches read this one flag, so the other stream's session ends too; that is
                // why the still-open checks below leave this case out.
                w.alive = false;
                break;
            case End::expiry:
                break;
            case End::logout:
                w.streams->end_session("s1");
                break;
            case End::user:
                w.streams->end_user("user-s1");
                break;
        }
        ending.run_until_done(std::chrono::seconds(3));
        EXPECT_TRUE(ending.done) << static_cast<int>(end);
        EXPECT_EQ(ending.socket->close_code, std::optional<unsigned short>(1008))
            << static_cast<int>(end);
        if (end != End::session_gone) {
            // The other session's stream still gets events.
            tx.send(scan(1));
            other.settle();
            EXPECT_FALSE(other.done);
            EXPECT_EQ(other.socket->received.size(), 1u);
        }
        other.socket->browser_closes();
        other.run_until_done(std::chrono::seconds(1));
        EXPECT_TRUE(other.done);
        // join() waits for outstanding checks, which touch members of w, before the scope destroys
        // them.
        w.work.join();
    }
}

TEST(LiveStreams, OneSessionHoldsABoundedNumberOfStreams) {
    auto streams = std::make_shared<auth::LiveStreams>();
    std::vector<std::shared_ptr<auth::LiveStream>> held;
    // A place lasts as long as its pointer, so held has to keep each one for the session's share
    // to fill up.
    for (std::size_t i = 0; i < auth::LiveStreams::kPerSession; ++i) {
        held.push_back(streams->open("s1", "u1"));
        ASSERT_TRUE(held.back());
    }
    EXPECT_FALSE(streams->open("s1", "u1"));
    EXPECT_TRUE(streams->open("s2", "u1"));  // another session of the same user
    held.pop_back();                         // a stream that ended makes room
    EXPECT_TRUE(streams->open("s1", "u1"));
}

}  // namespace
