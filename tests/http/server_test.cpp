#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "http/envelope.hpp"
#include "http/io_threads.hpp"
#include "http/server.hpp"
#include "log_capture.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"

namespace {

using testsupport::http_get;
using testsupport::http_request;
using testsupport::RawConnection;
using testsupport::TestServer;

constexpr std::size_t kMiB = 1024 * 1024;

// A HEAD of `path`, then a GET of it, on one connection: the HEAD answer's
// status and length, and the body of the answer after it. Beast's reader
// knows nothing of HEAD, so its head is read by hand.
struct HeadThenGet {
    unsigned status = 0;
    std::string length;
    std::string next_body;
};
HeadThenGet head_then_get(unsigned short port, const std::string& path) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    p.skip(true);
    boost::beast::flat_buffer buf;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(s, boost::asio::buffer("HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET " +
                                              path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    boost::beast::http::read(s, buf, p);
    boost::beast::http::response<boost::beast::http::string_body> next;
    boost::beast::http::read(s, buf, next);
    return {p.get().result_int(), std::string(p.get()[boost::beast::http::field::content_length]),
            next.body()};
}

TEST(Server, AnswersWithTheHandlersResponseAndConnectionDetails) {
    http::Request seen;
    std::thread::id handler_thread;
    http::Router r;
    r.get("/who", [&](http::Request& req) {
        seen = req;
        handler_thread = std::this_thread::get_id();
        auto res = http::Response::text(200, "hello");
        res.headers.set("X-Answer", "42");
        return res;
    });
    http::ListenerOptions opts;
    opts.name = "vesko_rest";
    TestServer server(std::move(r), nullptr, opts);

    auto res = http_get(server.url("/who?name=a%20b"),
                        {.headers = {"Cookie: session_id=s1", "X-Forwarded-For: 10.0.0.1"}});
    ASSERT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, "hello");
    EXPECT_EQ(res.header("x-answer"), "42");
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");

    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, "/who");
    EXPECT_EQ(seen.target, "/who?name=a%20b");
    EXPECT_EQ(seen.query_param("name"), "a b");
    EXPECT_EQ(seen.cookie("session_id"), "s1");
    EXPECT_EQ(seen.remote_addr, "127.0.0.1");
    EXPECT_NE(seen.remote_port, 0);
    EXPECT_FALSE(seen.tls);
    EXPECT_FALSE(seen.peer_cert_der.has_value());
    EXPECT_EQ(seen.listener, "vesko_rest");
    // Handlers are blocking code and must not run on the I/O threads.
    EXPECT_FALSE(server.is_io_thread(handler_thread));
}

TEST(Server, NoRouteAndWrongMethodAnswer404And405) {
    http::Router r;
    r.get("/only-get", [](http::Request&) { return http::Response::text(200, "x"); });
    TestServer server(std::move(r));
    EXPECT_EQ(http_get(server.url("/missing")).status, 404);
    auto res = http_request("POST", server.url("/only-get"), "{}");
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.header("allow"), "GET, HEAD");
}

TEST(Server, BodyLimitRefusesWith413BeforeTheHandlerRuns) {
    std::atomic<int> calls{0};
    http::Router r;
    r.post("/upload", [&](http::Request& req) {
        ++calls;
        return http::Response::text(200, std::to_string(req.body.size()));
    });
    TestServer server(std::move(r));

    auto at_limit = http_request("POST", server.url("/upload"), std::string(kMiB, 'a'));
    ASSERT_EQ(at_limit.status, 200) << at_limit.error;
    EXPECT_EQ(at_limit.body, std::to_string(kMiB));
    EXPECT_EQ(calls, 1);

    auto over = http_request("POST", server.url("/upload"), std::string(kMiB + 1, 'a'));
    ASSERT_EQ(over.status, 413) << over.error;
    EXPECT_EQ(over.header("content-type"), "application/json");
    EXPECT_EQ(over.body, R"({"error":"Failed to buffer the request body: length limit exceeded",)"
                         R"("state":null,"refused":false})");
    EXPECT_EQ(calls, 1);
}

TEST(Server, ChunkedBodyOverTheLimitIsRefusedToo) {
    std::atomic<int> calls{0};
    http::Router r;
    r.post("/upload", [&](http::Request& req) {
        ++calls;
        return http::Response::text(200, req.body);
    });
    http::ListenerOptions opts;
    opts.body_limit = 8;
    TestServer server(std::move(r), nullptr, opts);

    RawConnection ok(server.port());
    ok.send(
        "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n");
    auto fits = ok.read();
    EXPECT_EQ(fits.result_int(), 200u);
    EXPECT_EQ(fits.body(), "abcdefgh");

    RawConnection big(server.port());
    big.send(
        "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n");
    auto refused = big.read();
    EXPECT_EQ(refused.result_int(), 413u);
    EXPECT_FALSE(refused.keep_alive());
    EXPECT_EQ(calls, 1);
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::atomic<int> calls{0};
    http::Router r;
    r.get("/n", [&](http::Request&) { return http::Response::text(200, std::to_string(++calls)); });
    TestServer server(std::move(r));

    RawConnection c(server.port());
    // Two requests sent back to back (pipelined), then one asking to close.
    c.send("GET /n HTTP/1.1\r\nHost: x\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = c.read();
    auto second = c.read();
    EXPECT_EQ(first.body(), "1");
    EXPECT_EQ(second.body(), "2");
    EXPECT_TRUE(second.keep_alive());
    c.send("GET /n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto last = c.read();
    EXPECT_EQ(last.body(), "3");
    EXPECT_FALSE(last.keep_alive());
    EXPECT_TRUE(c.closed_by_server());
}

TEST(Server, RequestsInPiecesAndAfterPausesAreAnsweredOnConnectionThreads) {
    // Connections on threads of their own read without a recv first after a
    // read that emptied the socket: every later byte must still be read.
    http::IoThreads threads(2);
    http::ListenerOptions opts;
    opts.connections = &threads;
    std::atomic<int> calls{0};
    http::Router r;
    r.get("/n", [&](http::Request&) { return http::Response::text(200, std::to_string(++calls)); });
    TestServer server(std::move(r), nullptr, opts);

    const std::string request = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    RawConnection c(server.port());
    // A head in pieces, each one read before the next comes.
    c.send("GET /n HT");
    pause();
    c.send("TP/1.1\r\nHo");
    pause();
    c.send("st: x\r\n\r\n");
    EXPECT_EQ(c.read().body(), "1");
    // The next request at once, then after a pause.
    c.send(request);
    EXPECT_EQ(c.read().body(), "2");
    pause();
    c.send(request);
    EXPECT_EQ(c.read().body(), "3");
    // Two together and half of a third; its rest after a pause.
    c.send(request + request + "GET /n HTTP/1.1\r\n");
    EXPECT_EQ(c.read().body(), "4");
    EXPECT_EQ(c.read().body(), "5");
    pause();
    c.send("Host: x\r\nConnection: close\r\n\r\n");
    auto last = c.read();
    EXPECT_EQ(last.body(), "6");
    EXPECT_TRUE(c.closed_by_server());
}

TEST(Server, HeadAnswersTheLengthWithoutTheBody) {
    http::Router r;
    r.get("/page", [](http::Request&) { return http::Response::text(200, "twelve bytes"); });
    TestServer server(std::move(r));
    const auto got = head_then_get(server.port(), "/page");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.length, "12");
    // The next bytes are the GET's answer: the HEAD answer carried no body.
    EXPECT_EQ(got.next_body, "twelve bytes");
}

// The bytes on the wire, exactly: pipelined requests of each kind answered
// in order on one connection (a HEAD with the head alone, a 204 with no
// length, HTTP/1.0 keep-alive said back, a close said and done).
TEST(Server, AnswersArePutOnTheWireExactly) {
    http::Router r;
    r.get(
        "/hello",
        [](http::Request&) {
            auto res = http::Response::text(200, "hello");
            res.headers.set("X-Answer", "42");
            return res;
        },
        http::Blocking::never);
    r.get("/none", [](http::Request&) { return http::Response::empty(204); });
    TestServer server(std::move(r));

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    boost::asio::write(s, boost::asio::buffer(std::string(
                              "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                              "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /none HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                              "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string wire;
    boost::system::error_code ec;
    for (;;) {
        char chunk[4096];
        const std::size_t n = s.read_some(boost::asio::buffer(chunk), ec);
        wire.append(chunk, n);
        if (ec) break;
    }
    EXPECT_EQ(ec, boost::asio::error::eof);
    const std::string head = "Content-Type: text/plain; charset=utf-8\r\nX-Answer: 42\r\n";
    EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 5\r\n\r\nhello" +
                        "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 5\r\n\r\n" +
                        "HTTP/1.1 204 No Content\r\n\r\n" + "HTTP/1.0 200 OK\r\n" + head +
                        "Connection: keep-alive\r\nContent-Length: 5\r\n\r\nhello" +
                        "HTTP/1.1 200 OK\r\n" + head +
                        "Connection: close\r\nContent-Length: 5\r\n\r\nhello");
}

// Answers whose headers Beast's fields rearrange, trim or replace, and
// statuses without a body or a reason, arrive as Beast writes them.
TEST(Server, AnswersWithHeadersBeastRearrangesAreWrittenAsItWrites) {
    http::Router r;
    const auto route = [&r](const char* path, std::function<void(http::Response&)> edit) {
        r.get(
            path,
            [edit](http::Request&) {
                auto res = http::Response::text(200, "abc", "text/plain");
                edit(res);
                return res;
            },
            http::Blocking::never);
    };
    route("/repeat", [](http::Response& res) {
        res.headers.add("X-A", "1");
        res.headers.add("X-B", "2");
        res.headers.add("x-a", "3");
    });
    route("/blanks", [](http::Response& res) { res.headers.add("X-Pad", " \tpadded\t "); });
    route("/framing", [](http::Response& res) {
        res.headers.add("Connection", "close");
        res.headers.add("Content-Length", "99");
    });
    route("/not-modified", [](http::Response& res) { res.status = 304; });
    route("/odd", [](http::Response& res) { res.status = 299; });
    TestServer server(std::move(r));

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    boost::asio::write(
        s, boost::asio::buffer(std::string("GET /repeat HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "GET /blanks HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "GET /framing HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "HEAD /not-modified HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "GET /odd HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "GET /repeat HTTP/1.0\r\n\r\n")));
    std::string wire;
    boost::system::error_code ec;
    for (;;) {
        char chunk[4096];
        const std::size_t n = s.read_some(boost::asio::buffer(chunk), ec);
        wire.append(chunk, n);
        if (ec) break;
    }
    EXPECT_EQ(ec, boost::asio::error::eof);
    const std::string type = "Content-Type: text/plain\r\n";
    const std::string repeat = type + "X-A: 1\r\nx-a: 3\r\nX-B: 2\r\n";
    EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\n" + repeat + "Content-Length: 3\r\n\r\nabc" +
                        "HTTP/1.1 200 OK\r\n" + type + "X-Pad: padded\r\n" +
                        "Content-Length: 3\r\n\r\nabc" + "HTTP/1.1 200 OK\r\n" + type +
                        "Content-Length: 3\r\n\r\nabc" + "HTTP/1.1 304 Not Modified\r\n" + type +
                        "\r\n" + "HTTP/1.1 299 <unknown-status>\r\n" + type +
                        "Content-Length: 3\r\n\r\nabc" + "HTTP/1.0 200 OK\r\n" + repeat +
                        "Content-Length: 3\r\n\r\nabc");
}

// An answer made of parts someone else keeps is written whole and in
// order, over many write batches, with empty parts among them.
TEST(Server, AnAnswerOfKeptPartsIsWrittenWholeInOrder) {
    auto texts = std::make_shared<std::vector<std::string>>();
    std::string whole;
    for (int i = 0; i < 1000; ++i) {
        texts->push_back(i % 7 == 0 ? "" : std::to_string(i) + std::string(i % 50, 'x') + ";");
        whole += texts->back();
    }
    http::Router r;
    r.get("/parts", [texts](http::Request&) {
        http::BodyParts body;
        for (const auto& t : *texts) body.parts.emplace_back(t);
        body.owner = texts;
        return http::Response::of_parts(200, std::move(body), "text/plain");
    });
    TestServer server(std::move(r));
    RawConnection c(server.port());
    c.send("GET /parts HTTP/1.1\r\nHost: x\r\n\r\nGET /parts HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 2; ++i) {
        const auto answer = c.read();
        EXPECT_EQ(answer[boost::beast::http::field::content_length], std::to_string(whole.size()));
        EXPECT_EQ(answer.body(), whole);
    }
    // HEAD: the length alone; the next answer follows at once.
    const auto got = head_then_get(server.port(), "/parts");
    EXPECT_EQ(got.length, std::to_string(whole.size()));
    EXPECT_EQ(got.next_body, whole);
}

TEST(Server, HandlerFailuresAnswerWithTheEnvelope) {
    http::Router r;
    r.get("/boom", [](http::Request&) -> http::Response {
        throw std::runtime_error("password=hunter2 leaked in a message");
    });
    r.get("/internal", [](http::Request&) -> http::Response {
        throw core::Error("connection refused").with_context("list_agents");
    });
    r.get("/conflict", [](http::Request&) -> http::Response {
        throw core::conflict("A renewal is already active").with_state("renewal_active");
    });
    r.get("/api-error", [](http::Request&) -> http::Response {
        throw http::ApiError::not_found("no such agent");
    });
    TestServer server(std::move(r));

    struct Case {
        const char* path;
        long status;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"/boom", 500, R"({"error":"internal error","state":null,"refused":false})"},
        {"/internal", 500, R"({"error":"list_agents","state":null,"refused":false})"},
        {"/conflict", 409,
         R"({"error":"A renewal is already active","state":"renewal_active","refused":true})"},
        {"/api-error", 404, R"({"error":"no such agent","state":null,"refused":false})"},
    };
    for (const auto& c : cases) {
        httptest::LogCapture log;
        auto res = http_get(server.url(c.path));
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_EQ(res.body, c.body) << c.path;
        EXPECT_EQ(res.header("content-type"), "application/json") << c.path;
        // Unexpected failures are logged at ERROR; refusals are not.
        bool logged = log.text().find(" ERROR korvane_ostrel::http: ") != std::string::npos;
        EXPECT_EQ(logged, c.status == 500) << c.path << "\n" << log.text();
    }
}

TEST(Server, HandlerBugsDoNotReachTheWire) {
    http::Router r;
    r.get("/echo", [](http::Request& req) {
        auto res = http::Response::text(200, "echo");
        res.headers.set("X-Echo", req.query_param("v").value_or(""));
        return res;
    });
    r.get("/odd-status", [](http::Request&) { return http::Response::empty(42); });
    TestServer server(std::move(r));

    // "\r\nSet-Cookie: evil=1" decoded from the query must not become a header.
    auto forged = http_get(server.url("/echo?v=x%0d%0aSet-Cookie:%20evil=1"));
    EXPECT_EQ(forged.status, 200);
    EXPECT_EQ(forged.header("set-cookie"), "");
    EXPECT_EQ(forged.header("x-echo"), "");
    auto plain = http_get(server.url("/echo?v=fine"));
    EXPECT_EQ(plain.header("x-echo"), "fine");

    auto odd = http_get(server.url("/odd-status"));
    EXPECT_EQ(odd.status, 500);
    EXPECT_EQ(odd.body, R"({"error":"internal error","state":null,"refused":false})");
}

// Requests no handler sees are answered, and each still gets its request
// line: what the head gave of the method and path, and the status.
TEST(Server, MalformedRequestsAnswer400) {
    http::Router r;
    r.get("/x", [](http::Request&) { return http::Response::text(200, "x"); });
    TestServer server(std::move(r));
    const struct {
        std::string raw;
        unsigned status;
        std::string line;
    } cases[] = {
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "method=GET path=/%zz status=400"},
        {"GET http://elsewhere/x HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         "method=GET path=http://elsewhere/x status=400"},
        {"NOT A REQUEST\r\n\r\n", 400, "method=\"\" path=\"\" status=400"},
        {"POST /y?q=1 HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400,
         "method=POST path=/y status=400"},
        {"GET /big HTTP/1.1\r\nHost: x\r\nBig: " + std::string(70000, 'h') + "\r\n\r\n", 431,
         "method=GET path=/big status=431"},
    };
    for (const auto& c : cases) {
        httptest::LogCapture log;
        RawConnection conn(server.port());
        conn.send(c.raw);
        EXPECT_EQ(conn.read().result_int(), c.status) << c.line;
        const std::string want = "http request " + c.line + " latency_ms=";
        for (int i = 0; i < 200 && log.text().find(want) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    }
}

// A listener whose POST /x echoes the headers it was given, counting calls.
struct EchoServer {
    std::atomic<int> calls{0};
    TestServer server;
    EchoServer()
        : server([this] {
              http::Router r;
              auto echo = [this](http::Request& req) {
                  ++calls;
                  std::string seen;
                  for (auto& [k, v] : req.headers.items()) seen += k + "=" + v + ";";
                  return http::Response::text(200, seen + "|" + req.body);
              };
              r.post("/x", echo);
              r.get("/x", echo);
              return r;
          }()) {}
    // A fresh connection still gets its answer.
    bool still_serving() {
        RawConnection c(server.port());
        c.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.read().result_int() == 200;
    }
};

TEST(Server, OversizedTrailersAnswer431AndTheListenerGoesOn) {
    EchoServer echo;
    const std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string what;
        std::string trailer;
    };
    // One field too long for Beast's own field storage; many small ones past
    // the head limit; one long line past the buffer.
    std::string many;
    for (int i = 0; i < 800; ++i)
        many += "T" + std::to_string(i) + ": " + std::string(80, 'b') + "\r\n";
    for (const Case& c : {Case{"field of 65534 bytes", "X: " + std::string(65534, 'a') + "\r\n"},
                          Case{"many fields", many},
                          Case{"one line of 1 MiB", "X: " + std::string(kMiB, 'a') + "\r\n"}}) {
        RawConnection conn(echo.server.port());
        conn.send(chunked + "3\r\nabc\r\n0\r\n" + c.trailer + "\r\n");
        auto res = conn.read();
        EXPECT_EQ(res.result_int(), 431u) << c.what;
        EXPECT_FALSE(res.keep_alive()) << c.what;
        EXPECT_TRUE(echo.still_serving()) << c.what;
    }
    // Head and trailers share the limit.
    RawConnection conn(echo.server.port());
    conn.send("POST /x HTTP/1.1\r\nHost: x\r\nBig: " + std::string(40000, 'h') +
              "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nMore: " + std::string(30000, 't') +
              "\r\n\r\n");
    EXPECT_EQ(conn.read().result_int(), 431u);
    EXPECT_EQ(echo.calls, 3);
}

TEST(Server, SmallTrailersAreReadButNotPassedOffAsHeaders) {
    EchoServer echo;
    RawConnection conn(echo.server.port());
    conn.send(
        "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\nAuthorization: Bearer forged\r\n\r\n");
    auto res = conn.read();
    ASSERT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body().find("Authorization"), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("|abc"), std::string::npos) << res.body();
    EXPECT_TRUE(res.keep_alive());
}

TEST(Server, AmbiguousFramingAnswers400AndClosesWithoutASmuggledRequest) {
    EchoServer echo;
    const std::string smuggled = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string chunk = "0\r\n\r\n";
    for (const std::string& head :
         {std::string("Transfer-Encoding: identity\r\n"),
          std::string("Transfer-Encoding: xchunked\r\n"),
          std::string("Transfer-Encoding: chunked, identity\r\n"),
          std::string("Transfer-Encoding: gzip, chunked\r\n"),
          std::string("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"),
          "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(chunk.size()) + "\r\n",
          "Content-Length: " + std::to_string(chunk.size()) + "\r\nTransfer-Encoding: chunked\r\n",
          "Transfer-Encoding: identity\r\nContent-Length: " +
              std::to_string(chunk.size() + smuggled.size()) + "\r\n"}) {
        RawConnection conn(echo.server.port());
        conn.send("POST /x HTTP/1.1\r\nHost: x\r\n" + head + "\r\n" + chunk + smuggled);
        auto res = conn.read();
        EXPECT_EQ(res.result_int(), 400u) << head;
        EXPECT_TRUE(conn.closed_by_server()) << head;
    }
    EXPECT_EQ(echo.calls, 0);
    // Exactly chunked, any case, is the one accepted coding.
    RawConnection conn(echo.server.port());
    conn.send(
        "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n1\r\nz\r\n0\r\n\r\n");
    EXPECT_EQ(conn.read().result_int(), 200u);
}

TEST(Server, MalformedChunksAnswer400) {
    EchoServer echo;
    RawConnection conn(echo.server.port());
    conn.send(
        "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(conn.read().result_int(), 400u);
    EXPECT_TRUE(echo.still_serving());
    EXPECT_EQ(echo.calls, 1);
}

TEST(Server, HeadOverTheLimitAnswers431) {
    EchoServer echo;
    RawConnection conn(echo.server.port());
    conn.send("GET /x HTTP/1.1\r\nHost: x\r\nBig: " + std::string(70000, 'h') + "\r\n\r\n");
    EXPECT_EQ(conn.read().result_int(), 431u);
    EXPECT_TRUE(echo.still_serving());
}

TEST(Server, AnExceptionOutOfTheIoContextIsLoggedAndTheThreadGoesOn) {
    httptest::LogCapture logs;
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::promise<void> later;
    boost::asio::post(io, [] { throw std::length_error("field value too large"); });
    boost::asio::post(io, [&] { later.set_value(); });
    std::thread t([&] { http::run_io(io); });
    auto ran = later.get_future().wait_for(std::chrono::seconds(30));
    guard.reset();
    io.stop();
    t.join();
    EXPECT_EQ(ran, std::future_status::ready);
    EXPECT_NE(logs.text().find("field value too large"), std::string::npos) << logs.text();
    EXPECT_NE(logs.text().find("error"), std::string::npos);
}

TEST(Server, AbortStopsAcceptingButAcceptedConnectionsFinish) {
    http::Router r;
    r.get("/x", [](http::Request&) { return http::Response::text(200, "x"); });
    std::promise<http::ListenerExit> exited;
    http::ListenerOptions opts;
    opts.name = "cold_boot";
    opts.on_exit = [&](const http::ListenerExit& e) { exited.set_value(e); };
    TestServer server(std::move(r), nullptr, opts);

    RawConnection early(server.port());
    early.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(early.read().result_int(), 200u);

    server.handle().abort();
    auto exit = server.handle().wait();
    EXPECT_TRUE(exit.aborted);
    EXPECT_EQ(exit.name, "cold_boot");
    EXPECT_TRUE(server.handle().finished());
    auto reported = exited.get_future().get();
    EXPECT_EQ(reported.name, "cold_boot");
    EXPECT_TRUE(reported.aborted);

    // The port is free again: a new listener can bind it at once.
    boost::asio::io_context io;
    EXPECT_NO_THROW(http::bind_listener(io, "127.0.0.1", server.port()));

    // The connection accepted before the abort is still served.
    early.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(early.read().result_int(), 200u);
}

}  // namespace

namespace {

// The status a request on `c` gets; 0 when the server closed it instead.
unsigned answered(RawConnection& c) {
    try {
        c.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        return c.read().result_int();
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

TEST(Server, ConnectionsOverTheListenersOrAClientsCapAreClosedAtOnce) {
    http::Router r;
    r.get("/x", [](http::Request&) { return http::Response::text(200, "x"); });
    http::ListenerOptions opts;
    opts.max_connections = 5;
    opts.max_connections_per_client = 3;
    opts.first_byte_timeout = std::chrono::seconds(60);  // the held ones stay for the test
    httptest::LogCapture log;
    TestServer server(std::move(r), nullptr, opts);

    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.2"));
    // A fourth from the same client is over its cap; another client still gets in.
    RawConnection fourth(server.port(), "127.0.0.2");
    EXPECT_EQ(answered(fourth), 0u);
    RawConnection other(server.port(), "127.0.0.3");
    EXPECT_EQ(answered(other), 200u);
    held.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.4"));
    // Five held: a newcomer gets the place of a connection waiting for a
    // request from the client holding the most, the one of them that has
    // waited longest (the first of 127.0.0.2's), not a refusal.
    RawConnection sixth(server.port(), "127.0.0.5");
    EXPECT_EQ(answered(sixth), 200u);
    EXPECT_TRUE(held.front()->closed_by_server());
    RawConnection seventh(server.port(), "127.0.0.6");
    EXPECT_EQ(answered(seventh), 200u);
    EXPECT_TRUE(held[1]->closed_by_server());
    EXPECT_EQ(answered(sixth), 200u);
    // Now every client holds one: one of them gets no second place.
    RawConnection second(server.port(), "127.0.0.3");
    EXPECT_EQ(answered(second), 0u);
    // A held connection that ends gives its place back.
    held.erase(held.begin(), held.begin() + 2);  // the two closed for room
    held.pop_back();                             // 127.0.0.4's
    EXPECT_EQ(answered(*held.front()), 200u);    // still served, and it names its client
    std::unique_ptr<RawConnection> again;
    for (int i = 0; i < 100; ++i) {
        again = std::make_unique<RawConnection>(server.port(), "127.0.0.2");
        if (answered(*again) == 200u) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the close is seen later
    }
    EXPECT_EQ(answered(*again), 200u);
    // One line for the whole episode, refusals and closes alike.
    const auto text = log.text();
    const auto first = text.find("connections refused over the cap");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("connections refused over the cap", first + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("listener full"), std::string::npos) << text;
}

// A connection whose request is being answered keeps its place, however
// long its handler takes: only those waiting for a request make room.
TEST(Server, AFullListenerOfBusyConnectionsRefusesNewcomers) {
    std::promise<void> release;
    auto released = release.get_future().share();
    http::Router r;
    r.get("/slow", [released](http::Request&) {
        released.wait();
        return http::Response::text(200, "slow");
    });
    r.get("/x", [](http::Request&) { return http::Response::text(200, "x"); });
    http::ListenerOptions opts;
    opts.max_connections = 2;
    TestServer server(std::move(r), nullptr, opts);
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        busy.push_back(std::make_unique<RawConnection>(server.port(), from));
        busy.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both handlers running
    RawConnection newcomer(server.port(), "127.0.0.4");
    EXPECT_EQ(answered(newcomer), 0u);
    release.set_value();
    for (auto& c : busy) EXPECT_EQ(c->read().result_int(), 200u);
}

// From its first byte, a head must be whole within the head time, however
// steadily it trickles in.
TEST(Server, AHeadTricklingInIsCutAtTheHeadTime) {
    http::Router r;
    r.get("/x", [](http::Request&) { return http::Response::text(200, "x"); });
    http::ListenerOptions opts;
    opts.head_timeout = std::chrono::seconds(2);
    TestServer server(std::move(r), nullptr, opts);
    RawConnection drip(server.port());
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    drip.send("GET /x HTTP/1.1\r\n");
    for (int i = 0; i < 40 && !cut; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        try {
            drip.send("X: y\r\n");
        } catch (const std::exception&) {
            cut = true;
        }
    }
    EXPECT_TRUE(cut || drip.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

// Bodies wait for their handler within a budget: past the listener's, or
// past one client's share, a body is refused 503 before it is read; a
// route's own smaller limit refuses 413 from the head alone.
TEST(Server, BodiesPastTheBudgetAnswer503AndSmallRoutesRefuseLargeOnes) {
    http::Router r;
    r.post("/in", [](http::Request& q) {
        return http::Response::text(200, std::to_string(q.body.size()));
    });
    r.post("/login", [](http::Request& q) {
        return http::Response::text(200, std::to_string(q.body.size()));
    });
    http::ListenerOptions opts;
    opts.body_budget = 3 * 1000;
    opts.body_budget_per_client = 2 * 1000;
    opts.route_body_limits = {{"/login", 100}};
    TestServer server(std::move(r), nullptr, opts);
    const auto head = [](const char* path, std::size_t length) {
        return std::string("POST ") + path +
               " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // Two bodies of 1000 held half-sent from one client; a third from it is
    // past its share, one from another client still fits the listener's.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.2"));
        held.back()->send(head("/in", 1000) + std::string(500, 'a'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawConnection third(server.port(), "127.0.0.2");
    third.send(head("/in", 1000));
    const auto refused = third.read();
    EXPECT_EQ(refused.result_int(), 503u);
    EXPECT_EQ(
        refused.body(),
        R"({"error":"Too many request bodies are arriving at once; try again shortly","state":null,"refused":false})");
    RawConnection other(server.port(), "127.0.0.3");
    other.send(head("/in", 1000) + std::string(1000, 'b'));
    EXPECT_EQ(other.read().body(), "1000");
    // The listener's budget: 2000 held, 1000 more fits and 1001 does not.
    RawConnection over(server.port(), "127.0.0.4");
    over.send(head("/in", 1001));
    EXPECT_EQ(over.read().result_int(), 503u);
    // Bodies handed to their handler leave the budget.
    for (auto& c : held) {
        c->send(std::string(500, 'a'));
        EXPECT_EQ(c->read().body(), "1000");
    }
    RawConnection after(server.port(), "127.0.0.4");
    after.send(head("/in", 2000) + std::string(2000, 'c'));
    EXPECT_EQ(after.read().body(), "2000");
    // The small route: its limit from the head, chunked or not, and what fits is served.
    struct Case {
        std::string request;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {head("/login", 101), 413},
        {head("/login", 100) + std::string(100, 'l'), 200},
        {"POST /%6Cogin HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", 413},
        {"POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
             std::string(101, 'l') + "\r\n0\r\n\r\n",
         413},
        {head("/in", 101) + std::string(101, 'i'), 200},
    };
    for (const auto& c : cases) {
        RawConnection conn(server.port());
        conn.send(c.request);
        EXPECT_EQ(conn.read().result_int(), c.status) << c.request.substr(0, 40);
    }
}

// The read time bounds a head that stalls half way and a kept-alive
// connection that goes quiet; a connection that keeps talking outlives
// its first deadline.
TEST(Server, ReadTimeEndsStalledAndIdleConnectionsButNotBusyOnes) {
    http::Router r;
    r.get("/x", [](http::Request&) { return http::Response::text(200, "x"); });
    http::ListenerOptions opts;
    opts.read_timeout = std::chrono::seconds(2);
    TestServer server(std::move(r), nullptr, opts);
    RawConnection stalled(server.port());
    stalled.send("GET /x HTTP/1.1\r\nHo");
    EXPECT_TRUE(stalled.closed_by_server());
    RawConnection idle(server.port());
    EXPECT_EQ(answered(idle), 200u);
    EXPECT_TRUE(idle.closed_by_server());
    RawConnection busy(server.port());
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(answered(busy), 200u) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// A write time shorter than the read time still applies: a client that
// reads nothing of a large answer loses its connection (and its place
// under the cap) after the write time, not the hour of the read time.
TEST(Server, AWriteNobodyReadsEndsAtTheWriteTime) {
    http::Router r;
    r.get("/x", [](http::Request&) { return http::Response::text(200, "x"); });
    r.get("/huge",
          [](http::Request&) { return http::Response::text(200, std::string(64 << 20, 'h')); });
    http::ListenerOptions opts;
    opts.read_timeout = std::chrono::hours(1);
    opts.first_byte_timeout = std::chrono::hours(1);
    opts.write_timeout = std::chrono::seconds(1);
    opts.max_connections = 1;
    TestServer server(std::move(r), nullptr, opts);
    RawConnection reads_nothing(server.port());
    reads_nothing.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
    // Refused while the stalled one holds the only place; served once it is let go.
    for (;;) {
        RawConnection next(server.port());
        if (answered(next) == 200u) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(Server, AConnectionSilentPastItsFirstByteTimeIsClosed) {
    http::Router r;
    r.get("/x", [](http::Request&) { return http::Response::text(200, "x"); });
    http::ListenerOptions opts;
    opts.first_byte_timeout = std::chrono::seconds(1);
    TestServer server(std::move(r), nullptr, opts);
    RawConnection silent(server.port());
    EXPECT_TRUE(silent.closed_by_server());  // blocks until the server lets go
    // One that speaks in time is served, and keeps its connection.
    RawConnection speaking(server.port());
    EXPECT_EQ(answered(speaking), 200u);
    EXPECT_EQ(answered(speaking), 200u);
}
