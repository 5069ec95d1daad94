#include "http/read_readiness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: `server` on a context this thread runs
// alone, as a connection's I/O thread does; `client` blocking.
struct Pair {
    asio::io_context io{1};
    tcp::socket server{io};
    asio::io_context client_io;
    tcp::socket client{client_io};

    Pair() {
        tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(a.local_endpoint());
        a.accept(server);
        server.non_blocking(true);
    }
    void send(const std::string& bytes) { asio::write(client, asio::buffer(bytes)); }

    // One epoll pass with no read waiting: it takes whatever event is pending.
    void pass() {
        asio::steady_timer t(io, 20ms);
        bool fired = false;
        t.async_wait([&](const boost::system::error_code&) { fired = true; });
        io.restart();
        while (!fired) io.run_one();
    }
};

// A read on `server`, noting the socket emptied as the server's connections
// do: in the completion, when the read waited alone and came back short.
struct Read {
    std::array<char, 64> buf{};
    bool waited = false;
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;

    void start(Pair& p) {
        p.server.async_read_some(asio::buffer(buf),
                                 [this, &p](boost::system::error_code e, std::size_t got) {
                                     done = true;
                                     ec = e;
                                     n = got;
                                     if (!e && got < buf.size() && waited)
                                         http::note_read_emptied(p.server);
                                 });
        waited = http::read_waits_alone(p.server);
    }
    // Runs the context until the read completes or `limit` passes.
    bool finish(Pair& p, std::chrono::milliseconds limit) {
        p.io.restart();
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < until)
            p.io.run_one_for(until - std::chrono::steady_clock::now());
        return done;
    }
    std::string text() const { return std::string(buf.data(), n); }
};

// A first read that waits for "one" and empties the socket.
void read_one_and_empty(Pair& p) {
    Read first;
    first.start(p);
    ASSERT_TRUE(first.waited);
    p.send("one");
    ASSERT_TRUE(first.finish(p, 2s));
    ASSERT_EQ(first.text(), "one");
}

TEST(ReadReadiness, AReadAfterTheSocketWasEmptiedGetsWhateverCameLater) {
    ASSERT_TRUE(http::read_readiness_known())
        << "Asio's reactor is not the one this build knows: every read starts with a recv";
    struct Case {
        const char* name;
        // What happens between the first read's completion and the next read.
        std::function<void(Pair&)> between;
        // What happens once the next read has started.
        std::function<void(Pair&)> after;
        std::string text;
        boost::system::error_code ec;
    };
    const std::vector<Case> cases = {
        {"bytes after the read started", [](Pair&) {}, [](Pair& p) { p.send("two"); }, "two", {}},
        {"bytes before it, their event still pending",
         [](Pair& p) { p.send("two"); },
         [](Pair&) {},
         "two",
         {}},
        {"bytes before it, their event taken by an epoll pass",
         [](Pair& p) {
             p.send("two");
             p.pass();
         },
         [](Pair&) {},
         "two",
         {}},
        {"the peer's end, taken by an epoll pass",
         [](Pair& p) {
             p.client.shutdown(tcp::socket::shutdown_send);
             p.pass();
         },
         [](Pair&) {}, "", asio::error::eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        read_one_and_empty(p);
        c.between(p);
        Read next;
        next.start(p);
        c.after(p);
        // A lost event would leave the read waiting for good.
        ASSERT_TRUE(next.finish(p, 2s));
        EXPECT_EQ(next.ec, c.ec);
        EXPECT_EQ(next.text(), c.text);
    }
}

TEST(ReadReadiness, TheNoteTakesTheReadsFirstRecvAway) {
    // A false note on purpose, on a socket that holds a byte whose event an
    // epoll pass already took: the read does not try a recv and waits for
    // the next event, which brings both bytes.
    Pair p;
    p.send("x");
    p.pass();
    http::note_read_emptied(p.server);
    Read r;
    r.start(p);
    EXPECT_TRUE(r.waited);
    EXPECT_FALSE(r.finish(p, 100ms));
    p.send("y");
    ASSERT_TRUE(r.finish(p, 2s));
    EXPECT_EQ(r.text(), "xy");
}

TEST(ReadReadiness, OnlyAReadLeftWaitingAloneIsTheReactors) {
    {
        SCOPED_TRACE("nothing there yet: the read waits");
        Pair p;
        Read r;
        r.start(p);
        EXPECT_TRUE(r.waited);
    }
    {
        SCOPED_TRACE("bytes there: the read is done at once, its completion comes later");
        Pair p;
        p.send("abc");
        p.pass();
        Read r;
        r.start(p);
        EXPECT_FALSE(r.waited);
        ASSERT_TRUE(r.finish(p, 2s));
        EXPECT_EQ(r.text(), "abc");
    }
    {
        SCOPED_TRACE("a write waits for room on the same socket");
        Pair p;
        const std::string lots(64 * 1024 * 1024, 'w');
        bool written = false;
        asio::async_write(p.server, asio::buffer(lots),
                          [&](const boost::system::error_code&, std::size_t) { written = true; });
        // Until the write's rest waits in the reactor for room.
        p.io.restart();
        while (p.io.poll() > 0) {
        }
        Read r;
        r.start(p);
        ASSERT_FALSE(written) << "the peer took 64 MiB without reading";
        EXPECT_FALSE(r.waited);
        p.server.close();
        p.io.restart();
        p.io.run();
    }
    {
        SCOPED_TRACE("a closed socket");
        Pair p;
        p.server.close();
        EXPECT_FALSE(http::read_waits_alone(p.server));
        http::note_read_emptied(p.server);  // nothing to note, and no crash
    }
}

}  // namespace
