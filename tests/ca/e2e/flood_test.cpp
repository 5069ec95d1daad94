// Floods against the real binary: many client addresses holding idle or
// trickling connections to every listener, request bodies sent before any
// sign-in, and a database that stops answering. Each time the signed-in
// operator, OCSP, the CRL and enrollment go on being answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ca/e2e/harness.hpp"
#include "core/encoding.hpp"
#include "support/enroll_client.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t port_of(const ca_e2e::CaServer& s, const char* var) {
    return static_cast<std::uint16_t>(std::stoi(s.env.at(var)));
}

// A non-blocking TCP connection from `from` to 127.0.0.1:port; -1 on failure.
int connect_from(const std::string& from, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 &&
         errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections from `addresses` loopback addresses (127.1.x.y), `each` from
// every address to every port, half of them silent and half sending a head
// (or, to a TLS port, a handshake record) one byte every 300 ms. Whatever
// the server closes is opened again, until the flood is destroyed.
class Flood {
  public:
    Flood(std::vector<std::pair<std::uint16_t, bool>> ports, int addresses, int each)
        : thread_(
              [this, ports = std::move(ports), addresses, each] { run(ports, addresses, each); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t reopened() const { return reopened_.load(); }

  private:
    struct Conn {
        int fd = -1;
        std::string from;
        std::uint16_t port = 0;
        bool tls = false;
        bool drip = false;
        std::size_t sent = 0;
    };
    static char next_byte(const Conn& c) {
        static const std::string head = "GET /api/ui/veskos HTTP/1.1\r\nX-Pad: ";
        static const std::string hello("\x16\x03\x01\x02\x00", 5);
        const std::string& start = c.tls ? hello : head;
        return c.sent < start.size() ? start[c.sent] : (c.tls ? '\0' : 'a');
    }
    void run(const std::vector<std::pair<std::uint16_t, bool>>& ports, int addresses, int each) {
        std::vector<Conn> conns;
        for (const auto& [port, tls] : ports)
            for (int a = 0; a < addresses; ++a)
                for (int k = 0; k < each; ++k) {
                    Conn c;
                    c.from = "127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
                    c.port = port;
                    c.tls = tls;
                    c.drip = k % 2 == 1;
                    c.fd = connect_from(c.from, c.port);
                    conns.push_back(c);
                }
        while (!stop_) {
            for (auto& c : conns) {
                char byte;
                const auto got = c.fd < 0 ? 0 : ::recv(c.fd, &byte, 1, MSG_DONTWAIT);
                const bool gone =
                    c.fd < 0 || got == 0 ||
                    (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
                if (gone) {
                    if (c.fd >= 0) ::close(c.fd);
                    c.fd = connect_from(c.from, c.port);
                    c.sent = 0;
                    ++reopened_;
                    continue;
                }
                if (c.drip) {
                    const char b = next_byte(c);
                    if (::send(c.fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++c.sent;
                }
            }
            std::this_thread::sleep_for(300ms);
        }
        for (auto& c : conns)
            if (c.fd >= 0) ::close(c.fd);
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reopened_{0};
    std::thread thread_;
};

class Flooded : public ::testing::Test {
  protected:
    void SetUp() override {
        KORVANE_REQUIRE_DB();
        s_ = std::make_unique<ca_e2e::CaServer>();
        const auto nats_conf = s_->work / "nats" / "nats-server.conf";
        fs::create_directories(nats_conf.parent_path());
        s_->env["KORVANE_NATS_SERVER_CONF_PATH"] = nats_conf.string();
        s_->env["APP_SECRET"] = "flood test app secret";
        s_->env["SPIFFE_TRUST_DOMAIN"] = "korvane.test";
        s_->env["KORVANE_TRUST_PROXY_HEADERS"] = "true";
        s_->env["KORVANE_NATS_ADVERTISED_HOST"] = "bus.korvane.test";
    }
    void start() {
        ASSERT_TRUE(s_->start());
        cookie_ = s_->admin_cookie();
        const auto chain = testsupport::http_get(s_->vesko("/api/ca/chain"));
        ASSERT_EQ(chain.status, 200) << chain.body;
        ca_file_ = (s_->work / "chain.pem").string();
        ca_e2e::write_file(ca_file_, chain.body);
        ASSERT_TRUE(s_->process().wait_http(enroll_url() + "/health", 30s, ca_file_))
            << s_->process().output();
    }
    std::string enroll_url() const {
        return "https://localhost:" + s_->env.at("KORVANE_ENROLL_PORT");
    }
    // The OCSP GET path for a nonce-free request about `cert`.
    std::string ocsp_get_path(const fs::path& cert) {
        const auto req = s_->work / (cert.stem().string() + ".req");
        const auto made =
            ca_e2e::openssl({"ocsp", "-issuer", s_->intermediate_file().string(), "-cert",
                             cert.string(), "-no_nonce", "-reqout", req.string()});
        EXPECT_EQ(made.code, 0) << made.out;
        return "/api/ca/ocsp/" + core::base64_encode(ca_e2e::read_file(req), core::kBase64UrlNoPad);
    }
    testsupport::HttpOptions signed_in(long timeout_ms) const {
        testsupport::HttpOptions o;
        o.headers = {"Cookie: " + cookie_};
        o.timeout_ms = timeout_ms;
        return o;
    }

    std::unique_ptr<ca_e2e::CaServer> s_;
    std::string cookie_;
    std::string ca_file_;
};

// 250 addresses, each over its share of every listener, half silent and
// half trickling; the flood outlasts the first-byte and head times. The
// operator, OCSP and enrollment are answered within 2 s all along.
TEST_F(Flooded, ManyAddressesHoldingIdleAndTricklingConnectionsLeaveEveryListenerServing) {
    s_->env["KORVANE_HTTP_MAX_CONNECTIONS"] = "256";
    s_->env["KORVANE_HTTP_MAX_CONNECTIONS_PER_CLIENT"] = "4";
    start();
    const auto leaf = s_->issue(cookie_, "leaf", {"leaf.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    const auto ocsp = ocsp_get_path(leaf.cert_file);
    const auto before = s_->process().output().size();

    Flood flood({{port_of(*s_, "KORVANE_UI_PORT"), false},
                 {port_of(*s_, "KORVANE_VESKO_REST_PORT"), false},
                 {port_of(*s_, "KORVANE_ENROLL_PORT"), true}},
                250, 5);
    std::this_thread::sleep_for(2s);
    int enrolled = 0;
    const auto until = Clock::now() + 16s;
    for (int round = 0; Clock::now() < until; ++round) {
        auto t0 = Clock::now();
        const auto veskos = testsupport::http_get(s_->ui("/api/ui/veskos"), signed_in(2000));
        EXPECT_EQ(veskos.status, 200) << round << " " << veskos.error;
        testsupport::HttpOptions quick;
        quick.timeout_ms = 2000;
        const auto answer = testsupport::http_get(s_->vesko(ocsp), quick);
        EXPECT_EQ(answer.status, 200) << round << " " << answer.error;
        if (round % 4 == 0) {
            const auto token = s_->post_json("/api/ca/token", "", cookie_);
            ASSERT_EQ(token.status, 200) << token.body;
            const auto host = "flood" + std::to_string(round) + ".test";
            const auto key =
                testsupport::make_agent_csr(s_->work, "agent" + std::to_string(round), host);
            t0 = Clock::now();
            const auto r = testsupport::enroll(
                enroll_url(), ca_file_, nlohmann::json::parse(token.body).at("token"), host,
                key.csr_pem, nlohmann::json::object(),
                {"X-Forwarded-For: 198.51.100." + std::to_string(round + 1)});
            EXPECT_EQ(r.http.status, 200) << round << " " << r.http.body << r.http.error;
            EXPECT_LT(Clock::now() - t0, 2s) << round;
            ++enrolled;
        }
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GE(enrolled, 3);
    // The flood was cut and came back many times over.
    EXPECT_GT(flood.reopened(), 1000u);
    const auto out = s_->process().output().substr(before);
    EXPECT_EQ(out.find("accept failed"), std::string::npos) << out;
    // One line a listener about it, at most.
    for (const char* listener : {"listener=ui", "listener=vesko_rest", "listener=enroll"}) {
        std::size_t lines = 0;
        std::size_t from = 0;
        for (std::string line; from < out.size();) {
            const auto end = out.find('\n', from);
            line = out.substr(from, end == std::string::npos ? std::string::npos : end - from);
            from = end == std::string::npos ? out.size() : end + 1;
            if (line.find(listener) != std::string::npos &&
                (line.find("connections refused over the cap") != std::string::npos ||
                 line.find("listener full") != std::string::npos))
                ++lines;
        }
        EXPECT_LE(lines, 1u) << listener << "\n" << out;
    }
}

// Bodies at the limit from many addresses, none signed in, held one byte
// short: the server holds no more of them than its body budget, refuses
// the rest with 503, and the operator is still served.
TEST_F(Flooded, BodiesBeforeSignInAreHeldWithinTheBudget) {
    start();
    const long idle = s_->process().rss_kib();
    const auto port = port_of(*s_, "KORVANE_UI_PORT");
    constexpr int kBodies = 300;
    constexpr std::size_t kLimit = 1024 * 1024;
    const std::string head =
        "POST /api/ui/settings/action HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(kLimit) + "\r\n\r\n";
    const std::string body(kLimit - 1, 'a');
    std::vector<int> fds(kBodies, -1);
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 10; ++t)
        senders.emplace_back([&, t] {
            for (int i = t; i < kBodies; i += 10) {
                const int fd = connect_from("127.2.0." + std::to_string(i % 100 + 1), port);
                if (fd < 0) continue;
                fds[i] = fd;
                const int flags = ::fcntl(fd, F_GETFL);
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                timeval tv{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 5000);
                const std::string all = head + body;
                std::size_t sent = 0;
                while (sent < all.size()) {
                    const auto n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                char answer[64] = {};
                tv = {0, 200000};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                if (::recv(fd, answer, sizeof answer - 1, 0) > 0 &&
                    std::string(answer).find(" 503 ") != std::string::npos)
                    ++refused;
            }
        });
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(1s);
    const long held = s_->process().rss_kib();
    const auto veskos = testsupport::http_get(s_->ui("/api/ui/veskos"), signed_in(2000));
    EXPECT_EQ(veskos.status, 200) << veskos.error;
    std::cout << "RSS " << idle << " KiB idle, " << held << " KiB with " << kBodies
              << " bodies sent, " << refused.load() << " refused 503\n";
    EXPECT_LT(held - idle, 100 * 1024) << "RSS " << idle << " -> " << held << " KiB";
    EXPECT_GT(refused.load(), kBodies / 2);
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    // Sign-in needs a few members: a large body is refused from its head.
    testsupport::HttpOptions json;
    json.headers = {"Content-Type: application/json"};
    const auto login = testsupport::http_request("POST", s_->ui("/api/auth/login"),
                                                 std::string(64 * 1024, ' '), json);
    EXPECT_EQ(login.status, 413) << login.body;
}

}  // namespace
