// WebSocket upgrades through the listener, plain and TLS, and the handshake checks.
#include <utility>  // before asio's awaitable.hpp, which needs std::exchange

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "http/tls.hpp"
#include "http/websocket.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/ws_client.hpp"

namespace {

// Greets, then drops what the browser sends until it closes.
boost::asio::awaitable<void> greet(std::shared_ptr<http::WebSocket> socket) {
    // The socket is held by a shared_ptr taken by value, so it stays alive in the coroutine frame
    // while the coroutine is suspended. A failed send ends the coroutine, and the read loop is not
    // entered.
    const bool sent = co_await socket->send_text("hello");
    if (!sent) co_return;
    for (;;) {
        // Reading must go on even though the content is unwanted, since this is how the coroutine
        // learns that the connection has ended. A false result leaves the loop and finishes the
        // coroutine.
        const bool more = co_await socket->discard_next();
        if (!more) break;
    }
}

http::Router greeting_router() {
    http::Router r;
    r.get("/ws", [](http::Request& req) {
        // The refusal is checked first, so a request that is not a valid handshake gets a normal
        // HTTP error and greet is not started.
        if (auto refused = http::websocket_refusal(req)) return std::move(*refused);
        return http::upgrade_response(greet);
    });
    return r;
}

TEST(WebSocket, UpgradesOnPlainAndTlsListeners) {
    testsupport::TestPki pki;
    testsupport::TestServer plain(greeting_router());
    testsupport::TestServer tls(greeting_router(),
                                http::make_server_tls_context(
                                    {pki.server().cert_file, pki.server().key_file, pki.ca_file()},
                                    http::TlsClientAuthMode::None));
    // An empty ca string selects the plain connection, and a CA file selects TLS.
    for (auto [port, ca] :
         {std::pair{plain.port(), std::string()}, std::pair{tls.port(), pki.ca_file()}}) {
        testsupport::WsClient a(port, "/ws", {}, ca);
        // A second client on the same port shows that the connections are independent: neither the
        // text sent by a nor its closing may reach b.
        testsupport::WsClient b(port, "/ws", {}, ca);
        EXPECT_EQ(a.read(), "hello") << ca;
        a.send_text("anything");  // dropped; the connection stays
        EXPECT_EQ(b.read(), "hello") << ca;
        a.close();
        EXPECT_FALSE(b.read(std::chrono::milliseconds(200)));  // nothing more was sent
    }
}

TEST(WebSocket, HandshakeRefusalsNameWhatIsMissing) {
    struct Case {
        const char* method;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        const char* text;
    };
    // A complete handshake that also covers the lenient parts: Connection is a list with Upgrade
    // as its second item, and both tokens differ in case from the names in the refusal texts.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"Connection", "keep-alive, Upgrade"},
        {"Upgrade", "WebSocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto without = [&](const std::string& name) {
        auto h = good;
        std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
        return h;
    };
    auto version12 = good;
    // Index 2 is the Sec-WebSocket-Version entry of good, so the order of that list matters here.
    version12[2].second = "12";
    // A row differs from an accepted handshake in one respect only, so its status and text can be
    // traced to that single check.
    const std::vector<Case> cases = {
        {"HEAD", good, 405, "Request method must be `GET`"},
        {"GET", without("Connection"), 400, "Connection header did not include 'upgrade'"},
        {"GET", without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
        {"GET", version12, 400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
    };
    for (const auto& c : cases) {
        http::Request req;
        req.method = c.method;
        for (const auto& [k, v] : c.headers) req.headers.add(k, v);
        const auto refused = http::websocket_refusal(req);
        // Must be fatal, because the lines below dereference the optional.
        ASSERT_TRUE(refused) << c.text;
        EXPECT_EQ(refused->status, c.status);
        EXPECT_EQ(refused->body, c.text);
    }
    http::Request ok;
    ok.method = "GET";
    for (const auto& [k, v] : good) ok.headers.add(k, v);
    // The unchanged headers pass with GET, which shows that the refusals above come from the
    // altered part and not from good itself.
    EXPECT_FALSE(http::websocket_refusal(ok));
}

// The upgrade of /ws written by hand on a plain socket that then reads
// nothing and answers no ping; how long until the server ends it.
std::chrono::milliseconds silent_peer_lasts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Limits a single recv to 15 seconds. If the server never ends the connection, recv fails and
    // the function returns about 15000 ms, which is beyond the caller's upper bound, instead of
    // hanging.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    // MSG_NOSIGNAL makes a closed connection show up as an error result instead of a SIGPIPE that
    // would end the test program.
    EXPECT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(upgrade.size()));
    const auto start = std::chrono::steady_clock::now();
    char buf[512];
    // Bytes are dropped without being parsed as frames, so pings get no reply. The loop ends on 0,
    // when the server has closed, and on a negative result, which covers a reset and the receive
    // timeout.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST(WebSocket, ASilentPeerIsCutOffWhileOneAnsweringPingsStays) {
    http::ListenerOptions opts;
    opts.websocket_idle_timeout = std::chrono::seconds(2);
    testsupport::TestServer server(greeting_router(), nullptr, opts);
    // The client answers the server's pings while it waits for a message.
    testsupport::WsClient live(server.port(), "/ws");
    EXPECT_EQ(live.read(), "hello");
    const auto start = std::chrono::steady_clock::now();
    // 4.5 seconds is more than twice the idle timeout of 2 seconds, so a connection that did not
    // count pongs as activity would be gone by then.
    EXPECT_FALSE(live.read(std::chrono::milliseconds(4500)));
    // read also returns empty when the connection ends, so the elapsed time tells the two apart.
    // The bound is 100 ms below the wait to allow for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4400))
        << "a peer that answers pings was cut off";
    EXPECT_FALSE(live.close_code());

    const auto lasted = silent_peer_lasts(server.port());
    // The bounds lie loosely around the 2-second timeout: the lower one rules out an immediate
    // cut, the upper one leaves room for a slow machine.
    EXPECT_GE(lasted, std::chrono::milliseconds(1000));
    EXPECT_LT(lasted, std::chrono::milliseconds(6000));
}

TEST(WebSocket, AMessageOverTheLimitEndsTheConnection) {
    http::ListenerOptions opts;
    opts.websocket_message_limit = 4096;
    testsupport::TestServer server(greeting_router(), nullptr, opts);
    testsupport::WsClient small(server.port(), "/ws");
    EXPECT_EQ(small.read(), "hello");
    // 4000 bytes stay under the limit of 4096, while the 65536 bytes sent further down exceed it
    // 16 times.
    small.send_text(std::string(4000, 'a'));  // dropped; the connection stays
    EXPECT_FALSE(small.read(std::chrono::milliseconds(300)));
    EXPECT_FALSE(small.close_code());

    testsupport::WsClient large(server.port(), "/ws");
    EXPECT_EQ(large.read(), "hello");
    // The server may cut the connection before the whole message is written.
    try {
        large.send_text(std::string(64 * 1024, 'a'));
    } catch (const std::exception&) {
    }
    // Ended at once, not held: the close message (1009) may be lost with the
    // unread rest of the message.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(large.read(std::chrono::seconds(5)));
    // An empty read could also mean that the 5 seconds ran out. Finishing in under 4 proves that
    // the server ended the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_FALSE(large.open());
    // The close code is optional here, but if one arrived it has to be 1009, the code for a
    // message that is too big.
    if (large.close_code()) {
        EXPECT_EQ(*large.close_code(), 1009u);
    }
}

}  // namespace
