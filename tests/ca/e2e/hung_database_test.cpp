// A database that hangs instead of refusing, against the real binary: the
// server reaches PostgreSQL through a relay the test can freeze (it keeps
// every connection open and forwards nothing, as a stopped host or a
// partition that drops packets does). The CRL, the CA's chain, OCSP and
// /health answer at once, /readyz says 503 within its bound, and the
// signed-in operator's requests fail as an outage instead of waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ca/e2e/harness.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Forwards 127.0.0.1:port() to the upstream port, both ways, until frozen.
class FreezableRelay {
  public:
    explicit FreezableRelay(std::uint16_t upstream) : upstream_(upstream) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 128) != 0)
            throw std::runtime_error("relay: bind/listen failed");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        threads_.emplace_back([this] { accept_loop(); });
    }
    ~FreezableRelay() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        {
            std::lock_guard lock(mu_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    void freeze(bool on) { frozen_ = on; }

  private:
    void accept_loop() {
        while (!stop_) {
            const int in = ::accept(listen_, nullptr, nullptr);
            if (in < 0) return;
            const int out = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(upstream_);
            if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(in);
                ::close(out);
                continue;
            }
            std::lock_guard lock(mu_);
            fds_.push_back(in);
            fds_.push_back(out);
            threads_.emplace_back([this, in, out] { pump(in, out); });
            threads_.emplace_back([this, in, out] { pump(out, in); });
        }
    }
    // While frozen, nothing is read: the bytes wait in the kernel, which
    // still acknowledges them, as it does for a stopped process.
    void pump(int from, int to) {
        char buf[16384];
        while (!stop_) {
            if (frozen_) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (frozen_) continue;
            const auto n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t sent = 0; sent < n;) {
                const auto w =
                    ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += w;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t upstream_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

// The port of a "postgresql://user@127.0.0.1:PORT/db" URL and the URL with another.
std::uint16_t url_port(const std::string& url) {
    const auto host = url.find("127.0.0.1:");
    return static_cast<std::uint16_t>(std::stoi(url.substr(host + 10)));
}
std::string with_port(const std::string& url, std::uint16_t port) {
    const auto host = url.find("127.0.0.1:") + 10;
    const auto end = url.find_first_not_of("0123456789", host);
    return url.substr(0, host) + std::to_string(port) + url.substr(end);
}

TEST(HungDatabase, ReadsAsAnOutageWhileTheCaAnswersFromMemory) {
    KORVANE_REQUIRE_DB();
    ca_e2e::CaServer s;
    FreezableRelay relay(url_port(s.db().url()));
    s.env["DATABASE_URL"] = with_port(s.db().url(), relay.port());
    ASSERT_TRUE(s.start());
    const auto cookie = s.admin_cookie();
    const auto leaf = s.issue(cookie, "leaf", {"leaf.corp.internal"});
    ASSERT_EQ(leaf.status, 200) << leaf.body;
    testsupport::HttpOptions signed_in;
    signed_in.headers = {"Cookie: " + cookie};
    ASSERT_EQ(testsupport::http_get(s.ui("/api/ui/veskos"), signed_in).status, 200);
    ASSERT_EQ(testsupport::http_get(s.vesko("/readyz")).status, 200);

    relay.freeze(true);
    // More signed-in requests than the work pool has threads.
    const unsigned waiting = 2 * std::max(4u, std::thread::hardware_concurrency()) + 10;
    std::vector<long> statuses(waiting, -1);
    std::vector<Clock::duration> took(waiting);
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < waiting; ++i)
        clients.emplace_back([&, i] {
            auto o = signed_in;
            o.timeout_ms = 60000;
            const auto t0 = Clock::now();
            const auto r = testsupport::http_get(s.ui("/api/ui/veskos"), o);
            statuses[i] = r.status;
            took[i] = Clock::now() - t0;
        });
    std::this_thread::sleep_for(2s);

    // From the CA's memory, not behind the waiting requests.
    testsupport::HttpOptions quick;
    quick.timeout_ms = 2000;
    for (const char* path : {"/api/ca/crl.pem", "/api/ca/chain", "/api/ca/root", "/health"}) {
        const auto r = testsupport::http_get(s.vesko(path), quick);
        EXPECT_EQ(r.status, 200) << path << " " << r.error;
    }
    EXPECT_EQ(s.ocsp_status(leaf.cert_file), "good");
    // Readiness fails within its bound instead of waiting.
    {
        testsupport::HttpOptions o;
        o.timeout_ms = 5000;
        const auto t0 = Clock::now();
        const auto ready = testsupport::http_get(s.vesko("/readyz"), o);
        EXPECT_EQ(ready.status, 503) << ready.body << ready.error;
        EXPECT_LT(Clock::now() - t0, 4s);
        EXPECT_NE(ready.body.find("database did not answer in time"), std::string::npos)
            << ready.body;
    }
    // The operator's requests end as an outage while the database still hangs.
    for (auto& t : clients) t.join();
    for (unsigned i = 0; i < waiting; ++i) {
        EXPECT_EQ(statuses[i], 503) << i;
        EXPECT_LT(took[i], 40s) << i;
    }
    const auto during = testsupport::http_get(s.ui("/api/ui/veskos"), signed_in);
    EXPECT_EQ(during.status, 503) << during.body;
    EXPECT_NE(during.body.find("\"error\":"), std::string::npos) << during.body;

    relay.freeze(false);
    long ready = 0;
    for (int i = 0; i < 60 && ready != 200; ++i) {
        ready = testsupport::http_get(s.vesko("/readyz")).status;
        if (ready != 200) std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(ready, 200);
    EXPECT_EQ(testsupport::http_get(s.ui("/api/ui/veskos"), signed_in).status, 200);
}

}  // namespace
