/*
 * Checks a TLS listener end to end: which client certificates it accepts in each of its three
 * modes, what reaches the request handler, and how it copes with an oversized trailer and a long
 * pipeline. Tests build a server context from a set of test certificates, start a server with it
 * and connect as a client. Where a recorder is used, its router runs inside the server and stores
 * what a request carried, so a test can tell a refused handshake from an answered request. Mode
 * parsing and the errors of the context builder are tested without a server.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "core/error.hpp"
#include "http/tls.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"

namespace {

using http::TlsClientAuthMode;
using testsupport::http_get;
using testsupport::HttpOptions;
using testsupport::TestServer;

TEST(TlsClientAuthMode, ParsesTheThreeModesInAnyCase) {
    struct Case {
        const char* text;
        std::optional<TlsClientAuthMode> mode;
    };
    // Only letter case is forgiven. " none" shows that blanks are not trimmed, and "require" that
    // a prefix is not enough. Unknown text gives an empty optional rather than a default mode.
    const std::vector<Case> cases = {
        {"none", TlsClientAuthMode::None},
        {"optional", TlsClientAuthMode::Optional},
        {"required", TlsClientAuthMode::Required},
        {"REQUIRED", TlsClientAuthMode::Required},
        {"Optional", TlsClientAuthMode::Optional},
        {"", std::nullopt},
        {" none", std::nullopt},
        {"require", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http::from_env_str(c.text), c.mode) << c.text;
    EXPECT_EQ(http::to_string(TlsClientAuthMode::Optional), "Optional");
}

// Records the peer certificate each request carried.
struct Recorder {
    // Guards certs, which handlers fill while the test's own thread reads it.
    std::mutex mu;
    std::vector<std::optional<std::string>> certs;
    http::Router router() {
        http::Router r;
        // The handler keeps a pointer to this Recorder, so the Recorder must outlive the server.
        // The tests declare it before the TestServer, which is therefore destroyed first.
        r.get("/who", [this](http::Request& req) {
            std::lock_guard lock(mu);
            // An entry is added even when the request has no certificate, so the size of certs
            // equals the number of requests handled.
            certs.push_back(req.peer_cert_der);
            return http::Response::text(200, req.tls ? "tls" : "plain");
        });
        return r;
    }
    std::optional<std::string> last() {
        std::lock_guard lock(mu);
        // Empty both when no request has arrived and when the latest one had no certificate. Tests
        // that expect an empty value therefore assert a 200 status first.
        return certs.empty() ? std::nullopt : certs.back();
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return certs.size();
    }
};

class TlsListener : public ::testing::Test {
  protected:
    testsupport::TestPki pki;

    std::shared_ptr<boost::asio::ssl::context> context(TlsClientAuthMode mode) {
        return http::make_server_tls_context(
            {pki.server().cert_file, pki.server().key_file, pki.ca_file()}, mode);
    }
    HttpOptions anonymous() const { return {.ca_file = pki.ca_file()}; }
    HttpOptions with(const testsupport::IssuedCert& c) const {
        return {.ca_file = pki.ca_file(),
                .client_cert_file = c.cert_file,
                .client_key_file = c.key_file};
    }
};

TEST_F(TlsListener, NoneModeServesTlsAndAttachesNoCertificate) {
    Recorder rec;
    TestServer server(rec.router(), context(TlsClientAuthMode::None));
    // The client offers a certificate although the server is in None mode. The empty record below
    // thus shows that the server did not ask for it, not that the client had none.
    auto res = http_get(server.url("/who", true), with(pki.client()));
    ASSERT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, "tls");
    EXPECT_FALSE(rec.last().has_value());
}

TEST_F(TlsListener, OptionalModeAttachesThePeerCertOnlyWhenOneWasPresented) {
    Recorder rec;
    TestServer server(rec.router(), context(TlsClientAuthMode::Optional));

    auto anon = http_get(server.url("/who", true), anonymous());
    ASSERT_EQ(anon.status, 200) << anon.error;
    EXPECT_FALSE(rec.last().has_value());

    auto authed = http_get(server.url("/who", true), with(pki.client()));
    ASSERT_EQ(authed.status, 200) << authed.error;
    ASSERT_TRUE(rec.last().has_value());
    EXPECT_EQ(*rec.last(), pki.client().der);

    // A certificate from a CA we do not trust fails the handshake.
    auto stranger = http_get(server.url("/who", true), with(pki.stranger()));
    // Status 0 is what http_get reports when no HTTP answer came back, as after a failed
    // handshake.
    EXPECT_EQ(stranger.status, 0);
    // The two requests are the anonymous and the authenticated one. The stranger's request never
    // reached the handler.
    EXPECT_EQ(rec.count(), 2u);
}

TEST_F(TlsListener, RequiredModeRefusesHandshakesWithoutATrustedCert) {
    Recorder rec;
    TestServer server(rec.router(), context(TlsClientAuthMode::Required));

    EXPECT_EQ(http_get(server.url("/who", true), anonymous()).status, 0);
    EXPECT_EQ(http_get(server.url("/who", true), with(pki.stranger())).status, 0);
    // Checked before the good request below, which adds an entry of its own.
    EXPECT_EQ(rec.count(), 0u);

    auto ok = http_get(server.url("/who", true), with(pki.client()));
    ASSERT_EQ(ok.status, 200) << ok.error;
    // Comparing an optional with a plain value is false when the optional is empty, so this also
    // proves that a certificate was attached.
    EXPECT_EQ(rec.last(), pki.client().der);
}

TEST_F(TlsListener, PlainClientsAreNotServedOnATlsListener) {
    Recorder rec;
    TestServer server(rec.router(), context(TlsClientAuthMode::None));
    // The timeout bounds the wait in case the listener keeps waiting for a TLS handshake. Any
    // outcome but 200 is accepted here, and the count below shows that the handler did not run.
    EXPECT_NE(http_get(server.url("/who", false), {.timeout_ms = 3000}).status, 200);
    EXPECT_EQ(rec.count(), 0u);
}

TEST_F(TlsListener, OversizedTrailerAnswers431AndTheListenerGoesOn) {
    Recorder rec;
    TestServer server(rec.router(), context(TlsClientAuthMode::None));
    {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(pki.ca_file());
        asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
        s.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
        s.handshake(asio::ssl::stream_base::client);
        // The zero-size chunk ends the body, so the X line is a trailer field and not part of the
        // header block. With its name and line break it takes 3 + 65534 + 2 = 65539 bytes, just
        // above 64 KiB.
        asio::write(
            s, asio::buffer("POST /who HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "0\r\nX: " +
                            std::string(65534, 'a') + "\r\n\r\n"));
        boost::beast::flat_buffer buf;
        boost::beast::http::response<boost::beast::http::string_body> res;
        boost::system::error_code ec;
        boost::beast::http::read(s, buf, res, ec);
        // The answer must arrive as a complete HTTP message; a connection that is merely dropped
        // would set ec.
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.result_int(), 431u);
    }
    auto after = http_get(server.url("/who", true), anonymous());
    EXPECT_EQ(after.status, 200) << after.error;
}

// Answers of every size, small ones laid out whole and the largest many
// times the socket's buffers, arrive byte for byte in order when a client
// sends all its requests at once, over TLS and over plain TCP alike.
TEST_F(TlsListener, PipelinedAnswersOfEverySizeArriveWhole) {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    const auto body_of = [](std::size_t n) {
        std::string b(n, '\0');
        // The i / 4096 term shifts the pattern by one letter per 4 KiB block. Without it the text
        // would repeat every 26 bytes, and a lost or swapped piece could go unnoticed. Byte 1 is
        // 'h' (7); byte 4096 is 'v' (28673 % 26 = 21), where the plain pattern would give 'u'.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        return b;
    };
    http::Router r;
    r.get(
        "/size/:n",
        [&](http::Request& q) {
            // body_of is captured by reference, so it has to outlive both servers; they are closed
            // in inner blocks for that reason among others.
            return http::Response::text(200, body_of(std::stoul(q.param("n"))));
        },
        http::Blocking::never);
    // Sizes just below, at and just above 64 KiB sit between tiny, multi-megabyte and empty
    // bodies, so the server has to switch between small and large answers within one pipeline.
    std::vector<std::size_t> sizes = {1, 65536 - 100, 65536,  65537, 5u << 20,
                                      3, 3u << 20,    200000, 0};
    // Laid-out answers enough to fill the socket's buffers before the client reads.
    for (int i = 0; i < 60; ++i) sizes.push_back(65536 - i);
    std::string requests;
    for (auto n : sizes)
        requests += "GET /size/" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto check = [&](auto& stream, const char* how) {
        asio::write(stream, asio::buffer(requests));
        // One buffer serves all the reads, because a read may already pull in the start of the
        // next answer. A fresh buffer per answer would lose those bytes.
        boost::beast::flat_buffer buf;
        for (auto n : sizes) {
            bhttp::response_parser<bhttp::string_body> p;
            p.body_limit(64u << 20);
            boost::system::error_code ec;
            bhttp::read(stream, buf, p, ec);
            // ASSERT returns from this lambda only, which is enough to stop reading a stream whose
            // position is no longer known.
            ASSERT_FALSE(ec) << how << " " << n << ": " << ec.message();
            EXPECT_EQ(p.get().result_int(), 200u) << how << " " << n;
            EXPECT_EQ(p.get()[bhttp::field::content_length], std::to_string(n)) << how;
            // Compared through EXPECT_TRUE so that a failure does not print megabytes of body
            // text.
            EXPECT_TRUE(p.get().body() == body_of(n)) << how << " " << n;
        }
    };
    {
        // The router is passed as an lvalue and not moved, because the plain server below needs it
        // again.
        TestServer server(r, context(TlsClientAuthMode::None));
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(pki.ca_file());
        asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
        s.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
        s.handshake(asio::ssl::stream_base::client);
        check(s, "tls");
    }
    {
        TestServer server(r);
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        check(s, "plain");
    }
}

TEST_F(TlsListener, ContextBuilderNamesWhatIsMissing) {
    const auto& s = pki.server();
    auto message = [](auto&& fn) {
        try {
            fn();
        } catch (const core::Error& e) {
            return std::string(e.what());
        }
        // Returned when nothing was thrown, so a missing error fails the comparison with readable
        // text. Exceptions of other types are not caught and fail the test themselves.
        return std::string("no error");
    };
    EXPECT_EQ(message([&] {
                  http::make_server_tls_context({s.cert_file, s.key_file, std::nullopt},
                                                TlsClientAuthMode::Required);
              }),
              "KORVANE_TLS_CA_CERT is required when KORVANE_TLS_CLIENT_AUTH is 'optional' or "
              "'required'");
    // Only the file name is looked for, so the rest of the wording may change. "no error" does not
    // contain it and would fail too.
    EXPECT_NE(message([&] {
                  http::make_server_tls_context({pki.dir() + "/missing.crt", s.key_file, {}},
                                                TlsClientAuthMode::None);
              }).find("missing.crt"),
              std::string::npos);
    // The client's key does not belong to the server's certificate.
    EXPECT_NE(message([&] {
                  http::make_server_tls_context({s.cert_file, pki.client().key_file, {}},
                                                TlsClientAuthMode::None);
              }).find(pki.client().key_file),
              std::string::npos);
    // The same missing CA that is an error in Required mode is accepted in None mode.
    EXPECT_NO_THROW(http::make_server_tls_context({s.cert_file, s.key_file, std::nullopt},
                                                  TlsClientAuthMode::None));
}

}  // namespace
