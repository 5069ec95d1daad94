// WebSocket upgrades through the listener, plain and TLS, and the handshake checks.
#include <utility>  // before asio's awaitable.hpp, which needs std::exchange

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "http/tls.hpp"
#include "http/websocket.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/ws_client.hpp"

namespace {

// Greets, then drops what the browser sends until it closes.
boost::asio::awaitable<void> greet(std::shared_ptr<http::WebSocket> socket) {
    const bool sent = co_await socket->send_text("hello");
    if (!sent) co_return;
    for (;;) {
        const bool more = co_await socket->discard_next();
        if (!more) break;
    }
}

http::Router greeting_router() {
    http::Router r;
    r.get("/ws", [](http::Request& req) {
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
    for (auto [port, ca] :
         {std::pair{plain.port(), std::string()}, std::pair{tls.port(), pki.ca_file()}}) {
        testsupport::WsClient a(port, "/ws", {}, ca);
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
    version12[2].second = "12";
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
        ASSERT_TRUE(refused) << c.text;
        EXPECT_EQ(refused->status, c.status);
        EXPECT_EQ(refused->body, c.text);
    }
    http::Request ok;
    ok.method = "GET";
    for (const auto& [k, v] : good) ok.headers.add(k, v);
    EXPECT_FALSE(http::websocket_refusal(ok));
}

}  // namespace
