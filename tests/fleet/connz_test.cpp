// The NATS connection monitor: reading the connection list, paging through
// it, and recording each Vesko's source address.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "db/fleet/agents.hpp"
#include "db/settings/settings.hpp"
#include "lifecycle/monitoring_fixture.hpp"
#include "nats/client.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/monitored_nats.hpp"
#include "support/pki.hpp"
#include "fleet/vesko_connz.hpp"

namespace {

using vesko_connz::observed_addresses;
using vesko_connz::ObservedAddress;

// 64 characters is the length of a SHA-256 in hex. The pair shows that a fingerprint reported in
// upper case comes out in lower case.
const std::string kUpper = std::string(64, 'A');
const std::string kLower = std::string(64, 'a');

// Connections 1, 7 and 9 are kept, in list order. The first has its fingerprint in the second
// certificate entry, and the seventh has an unknown member that is passed over. The others lack a
// certificate, an address or a fingerprint, or have an empty or null one, except 8, whose address
// is 46 characters. The address of 9 is exactly 45: six groups of "ffff:" make 30, and the IPv4
// part adds 15.
TEST(Connz, ObservedAddresses) {
    const auto body = R"({"server_id":"x","connections":[
        {"cid":1,"ip":"10.0.0.1","tls_peer_certs":[{"subject":"s"},{"cert_sha256":")" +
                      kUpper +
                      R"("}]},
        {"cid":2,"ip":"10.0.0.2"},
        {"cid":3,"tls_peer_certs":[{"cert_sha256":"bb"}]},
        {"cid":4,"ip":"","tls_peer_certs":[{"cert_sha256":"cc"}]},
        {"cid":5,"ip":null,"tls_peer_certs":[{"cert_sha256":"dd"}]},
        {"cid":6,"ip":"10.0.0.6","tls_peer_certs":[{"cert_sha256":""}]},
        {"cid":7,"ip":"10.0.0.7","tls_peer_certs":[{"cert_sha256":"ee","extra":{"a":[1]}}]},
        {"cid":8,"ip":")" + std::string(46, '1') +
                      R"(","tls_peer_certs":[{"cert_sha256":"ff"}]},
        {"cid":9,"ip":"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255","tls_peer_certs":[{"cert_sha256":"ab"}]}]})";
    testsupport::LogCapture logs;
    // An address over 45 characters is dropped with one WARN; the rest stay.
    EXPECT_EQ(observed_addresses(body),
              (std::vector<ObservedAddress>{{kLower, "10.0.0.1"},
                                            {"ee", "10.0.0.7"},
                                            {"ab", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"}}));
    EXPECT_NE(logs.text().find("connz: connection address too long - dropped"), std::string::npos);
    // A missing list means no connections, while a list that is null is refused below.
    EXPECT_TRUE(observed_addresses(R"({"num_connections":0})").empty());
    // Repeated members are refused both at the top level and inside a connection, with the same
    // error as text that is not JSON.
    for (const char* bad : {R"({"connections":null})", R"({"connections":[],"connections":[]})",
                            R"({"connections":[{"ip":"a","ip":"b"}]})", "not json"}) {
        try {
            observed_addresses(bad);
            ADD_FAILURE() << "read " << bad;
        } catch (const core::Error& e) {
            // front() is the outermost message of the chain, the same for each kind of bad body.
            EXPECT_EQ(e.chain().front(), "connz: response is not the expected JSON shape") << bad;
        }
    }
}

// A monitoring endpoint answering pages of `per_page` from `conns`, or 503.
class FakeMonitor {
  public:
    FakeMonitor(std::vector<nlohmann::json> conns, std::size_t per_page, bool fail = false)
        : conns_(std::move(conns)), server_(router(per_page, fail)) {}
    std::string url() const { return server_.url(""); }
    // Returns a copy made under the lock, because requests are recorded by the server's handler
    // while the test may be reading.
    std::vector<std::string> targets() {
        std::lock_guard lock(mu_);
        return targets_;
    }

  private:
    // The handler captures this, so the object has to stay in place while the server runs. The
    // target is recorded before the failure answer, so failed requests are listed too.
    http::Router router(std::size_t per_page, bool fail) {
        http::Router r;
        r.get("/connz", [this, per_page, fail](http::Request& req) {
            {
                std::lock_guard lock(mu_);
                targets_.push_back(req.target);
            }
            if (fail) return http::Response::text(503, "unavailable");
            // The limit in the request is ignored and per_page rules, like a server with a lower
            // cap than the client asks for. With 25 connections and pages of 10, offset 20 gives
            // the last five, and total stays 25.
            std::size_t offset = std::stoul(req.query_param("offset").value_or("0"));
            nlohmann::json page = nlohmann::json::array();
            for (std::size_t i = offset; i < conns_.size() && i < offset + per_page; ++i)
                page.push_back(conns_[i]);
            return http::Response::json(
                200, nlohmann::json{
                         {"total", conns_.size()}, {"offset", offset}, {"connections", page}});
        });
        return r;
    }
    std::vector<nlohmann::json> conns_;
    std::mutex mu_;
    std::vector<std::string> targets_;
    // Declared last, so the list, the mutex and the targets exist before the server can answer,
    // and the server is destroyed before them.
    testsupport::TestServer server_;
};

class ConnzPoll : public monitortest::ProbeTest {
  protected:
    // add_agent leaves the fingerprint to be set here; it is what ties an agent to a connection in
    // the monitor's list.
    std::string agent_with(const std::string& name, const std::string& fingerprint) {
        auto id = add_agent(name);
        exec("UPDATE agents SET cert_fingerprint = $2 WHERE id = $1::uuid", id, fingerprint);
        return id;
    }
    std::string ip_of(const std::string& id) {
        return one("SELECT last_seen_from_ip FROM agents WHERE id = $1::uuid", id);
    }
};

TEST_F(ConnzPoll, PagesThroughALargeFleet) {
    std::vector<nlohmann::json> conns;
    std::vector<std::string> agents;
    for (int i = 0; i < 25; ++i) {
        char fp[65];
        // 63 zero-padded hex digits and a literal "a" make 64 characters, and the buffer has one
        // more for the terminator. For i = 0 that is 62 zeros, then "1a". Each agent gets a
        // different value, in lower case.
        std::snprintf(fp, sizeof fp, "%063xa", i + 1);
        agents.push_back(agent_with("v" + std::to_string(i), fp));
        conns.push_back(
            {{"ip", "10.1.0." + std::to_string(i)}, {"tls_peer_certs", {{{"cert_sha256", fp}}}}});
    }
    // One agent already recorded at its address, one stored in upper case.
    exec("UPDATE agents SET last_seen_from_ip = '10.1.0.3' WHERE id = $1::uuid", agents[3]);
    exec("UPDATE agents SET cert_fingerprint = upper(cert_fingerprint) WHERE id = $1::uuid",
         agents[24]);
    FakeMonitor monitor(conns, 10);
    // Of 25 agents, 23 are counted: agent 3 already has its address, and the upper-case
    // fingerprint of agent 24 does not match the lower-case one observed. The two slashes added to
    // the URL do not show up in the requested paths.
    EXPECT_EQ(vesko_connz::poll_once(pool(), monitor.url() + "//"), 23u);
    // The first request asks for 256, but 10 of 25 come back, so the poll goes on in steps of 10,
    // at offsets 10 and 20, until the total is reached.
    EXPECT_EQ(monitor.targets(), (std::vector<std::string>{"/connz?auth=1&limit=256",
                                                           "/connz?auth=1&offset=10&limit=10",
                                                           "/connz?auth=1&offset=20&limit=10"}));
    EXPECT_EQ(ip_of(agents[0]), "10.1.0.0");
    EXPECT_EQ(ip_of(agents[23]), "10.1.0.23");
    EXPECT_EQ(ip_of(agents[24]), "<none>");
    // Nothing changed since: nothing counted.
    EXPECT_EQ(vesko_connz::poll_once(pool(), monitor.url()), 0u);
}

TEST_F(ConnzPoll, AnErrorStatusFailsThePoll) {
    FakeMonitor monitor({}, 10, true);
    try {
        // poll_once throws on a bad status, whereas poll_cycle below logs the failure and returns.
        vesko_connz::poll_once(pool(), monitor.url());
        ADD_FAILURE() << "poll succeeded";
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "connz: endpoint returned an error status");
    }
    {
        // The cycle's line names the failure and never the password.
        auto url = monitor.url();
        // Puts a user and password right before the host, so that the URL the cycle reads has
        // something to leak into the log line.
        url.insert(url.find("//") + 2, "watch:s3cr3tpw@");
        testsupport::ScopedEnv env("KORVANE_VESKO_NATS_MONITOR_URL", url.c_str());
        testsupport::LogCapture logs;
        vesko_connz::poll_cycle(pool());
        const auto text = logs.text();
        EXPECT_NE(text.find("connz: poll failed"), std::string::npos) << text;
        EXPECT_NE(text.find("connz: endpoint returned an error status"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cr3tpw"), std::string::npos) << text;
    }
    // An empty variable counts as no URL. With no setting stored either, monitor_url gives
    // nothing; once the setting is there, it supplies the value.
    testsupport::ScopedEnv env("KORVANE_VESKO_NATS_MONITOR_URL", "");
    EXPECT_FALSE(vesko_connz::monitor_url(pool()));
    db::settings::upsert_setting(pool(), "vesko_nats_monitor_url", "http://m:8222");
    EXPECT_EQ(vesko_connz::monitor_url(pool()), "http://m:8222");
}

// A Vesko connected with its client certificate to a real nats-server.
TEST_F(ConnzPoll, RecordsAVeskoConnectedToNats) {
    testsupport::TestPki tls;
    testsupport::MonitoredNats server(tls);
    ASSERT_TRUE(server.ready()) << server.log();
    // The stored fingerprint has to be that of the client certificate used below, or the poll
    // would find no agent for the connection.
    const auto id = agent_with("vesko-nats", server.client_fingerprint());
    // Held in a variable so that the connection stays open during the poll; the monitor's list is
    // of current connections.
    auto client = server.connect_client();
    EXPECT_EQ(vesko_connz::poll_once(pool(), server.monitor_url()), 1u);
    EXPECT_EQ(ip_of(id), "127.0.0.1");
}

}  // namespace
