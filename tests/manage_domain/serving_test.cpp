// The fleet actions' serving helpers: the wildcard TLS probe against real
// `openssl s_server` endpoints on loopback, the predecessor rule and the
// Vesko of a host on real PostgreSQL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "manage_domain/serving.hpp"
#include "support/scan_pki.hpp"
#include "support/store_test.hpp"
#include "support/tls_endpoint.hpp"

namespace {

using manage_domain::serving::fleet_asset_agent_id;
using manage_domain::serving::pick_predecessor;
using manage_domain::serving::tls_probe_wildcard_match;

// Accepts connections on loopback and answers each with an HTTP line, never TLS.
class PlainTcpServer {
  public:
    // Binds to port 0, so the kernel picks a free port and parallel runs do not collide. The
    // socket is already listening before the thread starts, so a client that connects as soon as
    // the constructor returns waits in the backlog and is not refused.
    PlainTcpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Value initialisation leaves sin_port at 0, which is what asks bind for a free port.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // getsockname reads this length as the buffer size and writes the used size back, so it
        // must be set before the call.
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        ::listen(fd_, 4);
        // Started last, because the loop uses fd_ as soon as it runs.
        thread_ = std::thread([this] {
            while (true) {
                const int c = ::accept(fd_, nullptr, nullptr);
                // There are two ways out: accept fails once the listening socket is shut down, or
                // a connection arrives after stop_ was set and is closed without a reply.
                if (c < 0 || stop_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                // A TLS client expects a record header and gets the letter H, so its handshake
                // fails after a TCP connect that worked. The length passed to write is sizeof
                // minus 1, which leaves out the terminating NUL.
                const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\nnot tls here\r\n";
                (void)!::write(c, reply, sizeof reply - 1);
                ::close(c);
            }
        });
    }
    // stop_ is set before the shutdown, so a thread woken from accept already sees it. The join
    // must happen here, because destroying a joinable std::thread ends the process.
    ~PlainTcpServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor's thread writes it while the accept thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One row of the probe table. cn, dns and ips shape the served leaf, expected is the name the
// probe is asked about, and outcome is the exact text it must return.
struct ProbeCase {
    const char* name;
    // A std::string and not a C string, because one row holds a NUL byte. That row passes the
    // length 17 explicitly (4 for "evil", 1 for the NUL, 12 for ".example.com"); without it the
    // name would end at "evil".
    std::string cn;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string expected;
    std::optional<std::string> outcome;  // nothing: the probe succeeds
};

// The rows fix the matching rule. A DNS SAN matches without regard to case, and a wildcard SAN
// also covers its bare name: *.example.com satisfies example.com. When no DNS SAN matches, the CN
// is compared as a whole, so a wildcard CN does not satisfy example.com. The mismatch text quotes
// the CN even when SANs were present.
TEST(WildcardProbe, NamesOfTheServedLeafDecide) {
    testsupport::ScanPki pki;
    const std::vector<ProbeCase> cases{
        {"wildcard SAN in capitals", "x", {"*.EXAMPLE.COM"}, {}, "*.example.com", std::nullopt},
        {"exact SAN", "x", {"a.example", "*.example.com"}, {}, "*.example.com", std::nullopt},
        {"bare name under a wildcard SAN", "x", {"*.example.com"}, {}, "example.com", std::nullopt},
        {"other SANs, CN decides and fails",
         "shop.example",
         {"shop.example"},
         {},
         "*.example.com",
         "cert mismatch - endpoint serves \"shop.example\", expected *.example.com"},
        {"CN without SAN is another name",
         "other.example",
         {},
         {},
         "*.example.com",
         "cert mismatch - endpoint serves \"other.example\", expected *.example.com"},
        {"CN without SAN is the wildcard", "*.Example.com", {}, {}, "*.example.com", std::nullopt},
        {"wildcard CN gets no suffix rule",
         "*.example.com",
         {},
         {},
         "example.com",
         "cert mismatch - endpoint serves \"*.example.com\", expected example.com"},
        {"IP-only SANs leave the CN to decide",
         "*.example.com",
         {},
         {"127.0.0.1"},
         "*.example.com",
         std::nullopt},
        {"IP-only SANs and another CN",
         "ip.example",
         {},
         {"127.0.0.1"},
         "*.example.com",
         "cert mismatch - endpoint serves \"ip.example\", expected *.example.com"},
        {"no SAN and no CN",
         "",
         {},
         {},
         "*.example.com",
         "cert mismatch - endpoint serves \"\", expected *.example.com"},
        {"CN with a NUL byte",
         std::string("evil\0.example.com", 17),
         {},
         {},
         "*.example.com",
         "served certificate subject rejected: X.509 name contains an interior NUL byte and "
         "was refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Self-signed: nothing is verified, so an untrusted leaf is judged by its names.
        const auto leaf = pki.leaf({.common_name = c.cn,
                                    .dns_names = c.dns,
                                    .ip_addresses = c.ips,
                                    .issuer = testsupport::ScanLeafSpec::Issuer::self});
        // Each row gets its own endpoint, which lives until the end of the iteration and so
        // outlasts the probe.
        testsupport::TlsEndpoint endpoint(leaf);
        // Compares whole optionals: an empty one means the match succeeded, and a failure must
        // agree with the expected text to the letter.
        EXPECT_EQ(tls_probe_wildcard_match("127.0.0.1", endpoint.port(), c.expected), c.outcome);
    }
}

// The validity window ended a day ago, yet the probe reports success. Turning on certificate
// verification in the probe would break this test.
TEST(WildcardProbe, ExpiredLeafIsStillJudgedByItsNames) {
    testsupport::ScanPki pki;
    const auto leaf = pki.leaf({.dns_names = {"*.example.com"},
                                .not_before = std::chrono::hours(-48),
                                .not_after = std::chrono::hours(-24)});
    testsupport::TlsEndpoint endpoint(leaf);
    // Connects by host name, not by address. The leaf does not carry "localhost", which shows that
    // the expected name is compared and not the name dialled.
    EXPECT_EQ(tls_probe_wildcard_match("localhost", endpoint.port(), "*.example.com"),
              std::nullopt);
}

// Callers can tell from the prefix which step failed. Each result is asserted to be present before
// it is dereferenced for its text.
TEST(WildcardProbe, ConnectionFailuresNameTheirStep) {
    const auto closed = tls_probe_wildcard_match("127.0.0.1", testsupport::closed_port(), "*.x");
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->starts_with("TCP connect failed: ")) << *closed;
    EXPECT_NE(closed->find("refused"), std::string::npos) << *closed;

    // The .invalid top-level domain is reserved and does not resolve. A failed lookup is reported
    // under the same prefix as a refused connection.
    const auto unresolved = tls_probe_wildcard_match("no-such-host.invalid", 443, "*.x");
    ASSERT_TRUE(unresolved);
    EXPECT_TRUE(unresolved->starts_with("TCP connect failed: ")) << *unresolved;

    // Here the TCP connect succeeds, so the failure can come only from the handshake.
    PlainTcpServer plain;
    const auto handshake = tls_probe_wildcard_match("127.0.0.1", plain.port(), "*.x");
    ASSERT_TRUE(handshake);
    EXPECT_TRUE(handshake->starts_with("TLS handshake failed: ")) << *handshake;
    // The prefix alone is not enough; some reason has to follow it.
    EXPECT_GT(handshake->size(), std::string("TLS handshake failed: ").size());
}

// Fills just the two fields these tests look at. Leaving out the path gives a row whose path is
// absent, which is different from an empty path.
db::certificates::CertificateRow record(const std::string& id,
                                        std::optional<std::string> path = std::nullopt) {
    db::certificates::CertificateRow r;
    r.id = id;
    r.cert_file_path = std::move(path);
    return r;
}

// Both b and c have a path in the first list and b wins by position, so list order is part of the
// rule.
TEST(PickPredecessor, FirstRecordWithAPathElseTheFirst) {
    auto with_path = pick_predecessor({record("a"), record("b", "/etc/a.pem"), record("c", "/b")});
    ASSERT_TRUE(with_path);
    EXPECT_EQ(with_path->id, "b");

    auto empty_path = pick_predecessor({record("a"), record("b", "")});
    ASSERT_TRUE(empty_path);
    EXPECT_EQ(empty_path->id, "b");  // an empty path still counts as present

    auto none = pick_predecessor({record("a"), record("b")});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->id, "a");

    // An empty list gives no predecessor, where a list without paths still gives its first record.
    EXPECT_FALSE(pick_predecessor({}));
}

// The store fixture supplies the database pool and the helpers that add agents and servings.
class FleetAssetAgent : public testsupport::StoreTest {};

// The holder: the active Vesko whose serving was recorded first, however
// often the others report.
TEST_F(FleetAssetAgent, FreshestActiveVeskoOfTheHost) {
    const auto old_one = add_agent("vesko-old");
    const auto recent = add_agent("vesko-recent");
    const auto off = add_agent("vesko-off", "suspended");
    // The order of these three inserts is what the test relies on: old_one is recorded first, then
    // recent, then the suspended one.
    add_serving("shop.example", 443, old_one);
    add_serving("shop.example", 8443, recent);
    add_serving("shop.example", 9443, off);
    // Overwrites the last-seen time of an agent's servings. The times set below run against the
    // insert order (10:00, 11:00, 12:00), so a lookup that picked the latest report would return
    // another agent and fail.
    const auto seen = [&](const std::string& agent, const std::string& at) {
        exec("UPDATE servings SET last_vesko_seen_at = $2 WHERE agent_id = $1::uuid", agent, at);
    };
    seen(old_one, "2026-05-01T10:00:00+00:00");
    seen(recent, "2026-05-01T11:00:00+00:00");
    seen(off, "2026-05-01T12:00:00+00:00");
    EXPECT_EQ(fleet_asset_agent_id(pool(), "shop.example"), old_one);
    // With the first holder suspended the role passes to the next active one. The suspended agent
    // with the latest report is still passed over.
    exec("UPDATE agents SET status = 'suspended' WHERE id = $1::uuid", old_one);
    EXPECT_EQ(fleet_asset_agent_id(pool(), "shop.example"), recent);

    // A host whose one serving belongs to a suspended agent gives the same empty answer as a host
    // nobody serves.
    add_serving("only-off.example", 443, off);
    EXPECT_EQ(fleet_asset_agent_id(pool(), "only-off.example"), std::nullopt);
    EXPECT_EQ(fleet_asset_agent_id(pool(), "unknown.example"), std::nullopt);
}

// Renaming the table makes the lookup's query fail. The helper turns that into an empty result and
// does not throw, so a caller cannot tell a failed read from an unknown host.
TEST_F(FleetAssetAgent, AFailedReadGivesNothing) {
    const auto agent = add_agent("vesko-a");
    add_serving("shop.example", 443, agent);
    exec("ALTER TABLE servings RENAME TO servings_gone");
    EXPECT_EQ(fleet_asset_agent_id(pool(), "shop.example"), std::nullopt);
    // Leaves the schema as the test found it.
    exec("ALTER TABLE servings_gone RENAME TO servings");
}

}  // namespace
