// Hostile requests from an anonymous client against the real binary: each
// gets its refusal, and afterwards every listener still answers /health and
// the memory stayed bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using testsupport::RawConnection;

namespace {

constexpr long kMiB = 1024 * 1024;

class HostileRequests : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::database_available()) return;
        db_ = new testsupport::TestDatabase();
        env_ = testsupport::base_env(db_->url());
        std::unique_ptr<testsupport::OstrelProcess> started;
        if (!testsupport::start_ostrel(started, env_, [](testsupport::OstrelProcess& p) {
                return p.wait_http(url("KORVANE_UI_PORT", "/health"), 60s);
            }))
            ADD_FAILURE() << started->output();
        server_ = started.release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete db_;
        db_ = nullptr;
    }
    void SetUp() override {
        KORVANE_REQUIRE_DB();
        ASSERT_TRUE(server_ && server_->running());
    }

    static std::string url(const std::string& port_var, const std::string& path) {
        return "http://127.0.0.1:" + env_.at(port_var) + path;
    }
    static unsigned short port(const std::string& port_var) {
        return static_cast<unsigned short>(std::stoi(env_.at(port_var)));
    }
    // The process still runs and every listener answers.
    static void expect_serving(const std::string& after) {
        ASSERT_TRUE(server_->running()) << after << "\n" << server_->output();
        auto ui = testsupport::http_get(url("KORVANE_UI_PORT", "/api/ui/access"));
        EXPECT_EQ(ui.status, 401) << after << ": " << ui.error;
        auto rest = testsupport::http_get(url("KORVANE_VESKO_REST_PORT", "/health"));
        EXPECT_EQ(rest.status, 200) << after << ": " << rest.error;
        auto enroll =
            testsupport::http_get("https://localhost:" + env_.at("KORVANE_ENROLL_PORT") + "/health",
                                  {.ca_file = env_.at("KORVANE_CA_DIR") + "/root_cert.pem"});
        EXPECT_EQ(enroll.status, 200) << after << ": " << enroll.error;
    }
    // Sends `bytes` over TLS to the enrollment listener; the status of the answer.
    static unsigned tls_exchange(const std::string& bytes) {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(env_.at("KORVANE_CA_DIR") + "/root_cert.pem");
        asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
        s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port("KORVANE_ENROLL_PORT")});
        s.handshake(asio::ssl::stream_base::client);
        asio::write(s, asio::buffer(bytes));
        boost::beast::flat_buffer buf;
        boost::beast::http::response<boost::beast::http::string_body> res;
        boost::system::error_code ec;
        boost::beast::http::read(s, buf, res, ec);
        return ec ? 0 : res.result_int();
    }

    static inline testsupport::TestDatabase* db_ = nullptr;
    static inline std::map<std::string, std::string> env_;
    static inline testsupport::OstrelProcess* server_ = nullptr;
};

// Writes `head`, then `filler` bytes of 'a' in pieces, until done or refused.
void stream_bytes(unsigned short port, const std::string& head, long filler,
                  const std::string& tail) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return;
    }
    auto send_all = [&](const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    const std::string piece(kMiB, 'a');
    bool ok = send_all(head.data(), head.size());
    for (long sent = 0; ok && sent < filler; sent += kMiB)
        ok = send_all(piece.data(), piece.size());
    if (ok) send_all(tail.data(), tail.size());
    ::close(fd);
}

TEST_F(HostileRequests, ATrailerTooLargeForAFieldAnswers431OnEveryListener) {
    const std::string request =
        "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
        std::string(65534, 'a') + "\r\n\r\n";
    for (const char* var : {"KORVANE_UI_PORT", "KORVANE_VESKO_REST_PORT"}) {
        RawConnection c(port(var));
        c.send(request);
        EXPECT_EQ(c.read().result_int(), 431u) << var;
    }
    EXPECT_EQ(tls_exchange(request), 431u) << "enrollment listener";
    expect_serving("a 65534-byte trailer");
}

TEST_F(HostileRequests, AnEndlessTrailerIsCutOffAndMemoryStaysBounded) {
    const long before = server_->rss_kib();
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back(stream_bytes, port("KORVANE_UI_PORT"),
                             "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n0\r\nX: ",
                             128 * kMiB, "\r\n\r\n");
    for (auto& t : senders) t.join();
    expect_serving("four 128 MiB trailers");
    const long after = server_->rss_kib();
    EXPECT_LT(after - before, 64 * 1024) << "RSS went from " << before << " KiB to " << after;
    std::cout << "RSS " << before << " KiB before, " << after << " KiB after\n";
}

TEST_F(HostileRequests, AmbiguousFramingIsRefusedAndNothingIsSmuggled) {
    const std::string smuggled = "GET /manage/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const std::string& te :
         {std::string("identity"), std::string("xchunked"), std::string("chunked, identity")}) {
        RawConnection c(port("KORVANE_UI_PORT"));
        c.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n" +
               smuggled);
        auto res = c.read();
        EXPECT_EQ(res.result_int(), 400u) << te;
        EXPECT_TRUE(c.closed_by_server()) << te;
    }
    RawConnection both(port("KORVANE_UI_PORT"));
    both.send(
        "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Content-Length: 5\r\n\r\n0\r\n\r\n" +
        smuggled);
    EXPECT_EQ(both.read().result_int(), 400u);
    EXPECT_TRUE(both.closed_by_server());
    expect_serving("ambiguous framing");
    EXPECT_EQ(server_->output().find("/manage/smuggled"), std::string::npos) << server_->output();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST_F(HostileRequests, LoginAndSmallBodiesRefuseLargeOnesBeforeParsing) {
    std::string array = "[";
    while (array.size() < static_cast<std::size_t>(kMiB) - 8) array += "[],";
    array += "[]]";
    testsupport::HttpOptions json_body;
    json_body.headers.push_back("Content-Type: application/json");
    auto login = testsupport::http_request("POST", url("KORVANE_UI_PORT", "/api/auth/login"), array,
                                           json_body);
    EXPECT_EQ(login.status, 413) << login.body << login.error;
    // Anonymous callers are refused before any body is read as JSON.
    auto action = testsupport::http_request("POST", url("KORVANE_UI_PORT", "/api/ui/access/action"),
                                            array, json_body);
    EXPECT_EQ(action.status, 401) << action.body << action.error;
    expect_serving("1 MiB login bodies");
}

TEST_F(HostileRequests, OnlyTheFirstSessionCookieIsLookedUpAndWarnedAbout) {
    std::string cookie = "Cookie: theme=dark";
    for (int i = 0; i < 2400; ++i) cookie += "; session=" + std::to_string(i) + "deadbeef";
    testsupport::HttpOptions o;
    o.headers.push_back(cookie);
    const std::string warn = "session token invalid or expired";
    const auto before = count_of(server_->output(), warn);
    auto r = testsupport::http_get(url("KORVANE_UI_PORT", "/api/ui/access"), o);
    EXPECT_EQ(r.status, 401) << r.error;
    auto out = testsupport::http_request("POST", url("KORVANE_UI_PORT", "/api/auth/logout"), "", o);
    EXPECT_EQ(out.status, 200) << out.error;
    // The log is written as it happens; give the last line a moment to land.
    std::size_t after = before;
    for (int i = 0; i < 50 && after < before + 2; ++i) {
        std::this_thread::sleep_for(20ms);
        after = count_of(server_->output(), warn);
    }
    EXPECT_EQ(after - before, 2u) << "one line for each of the two requests";
    expect_serving("2,400 session cookies");
}

}  // namespace

namespace {

// libpq takes "?" and "#" in a password as they are; none of it may be printed.
TEST(DatabasePassword, IsNeverPrintedWhateverItHolds) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    const std::string plain = db.url();
    const auto at = plain.find('@');
    ASSERT_NE(at, std::string::npos) << plain;
    const std::string secret = "pa?ss#wd";
    const std::string url = plain.substr(0, at) + ":" + secret + plain.substr(at);
    auto env = testsupport::base_env(url);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"wait-db"}, std::vector<std::string>{"doctor"}}) {
        const auto r = testsupport::run_ostrel(args, env, 60s);
        if (args[0] == "wait-db") {
            EXPECT_EQ(r.exit_code, 0) << r.out;  // the "?" is no query
        } else {
            EXPECT_NE(r.out.find("Connected to postgresql://***@"), std::string::npos) << r.out;
        }
        for (const std::string& piece : {secret, std::string("pa?ss"), std::string("ss#wd")})
            EXPECT_EQ(r.out.find(piece), std::string::npos) << args[0] << ": " << r.out;
    }

    // Passwords libpq misreads: its own error quotes a piece of them, which
    // wait-db, doctor and server start must not print either.
    struct Case {
        std::string secret;
        std::vector<std::string> pieces;  // what libpq would quote
    };
    const std::vector<Case> misread = {
        {"ab/cdefgh", {"\"ab\"", "cdefgh"}},
        {"x1y2?z3/w4#v5", {"z3/w4#v5", "x1y2"}},
        {"q:w@e/r", {"\"e\""}},
    };
    const auto port = std::to_string(testsupport::free_port());
    for (const auto& c : misread) {
        const auto bad = "postgresql://korvane:" + c.secret + "@127.0.0.1:" + port + "/k";
        auto env_bad = testsupport::base_env(bad);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"wait-db", "--timeout-secs", "1"},
              std::vector<std::string>{"doctor"}, std::vector<std::string>{}}) {
            const auto r = testsupport::run_ostrel(args, env_bad, 60s);
            const auto shown = args.empty() ? std::string("serve") : args[0];
            EXPECT_NE(r.exit_code, 0) << shown << ": " << r.out;
            for (const auto& piece : c.pieces)
                EXPECT_EQ(r.out.find(piece), std::string::npos)
                    << c.secret << " " << shown << ": " << r.out;
        }
    }
}

}  // namespace
