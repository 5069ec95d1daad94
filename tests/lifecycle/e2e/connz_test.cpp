// The real binary's connection monitor: a Vesko connected to nats-server
// with its client certificate gets its source address recorded at the first
// poll; a monitor answering 503 is logged without the URL's password.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <pqxx/pqxx>

#include "db/base/store_support.hpp"
#include "support/database.hpp"
#include "support/http_server.hpp"
#include "support/monitored_nats.hpp"
#include "support/ostrel_process.hpp"
#include "support/pki.hpp"

using namespace std::chrono_literals;

namespace {

std::string one(db::Pool& pool, const std::string& sql) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        auto r = tx.exec(sql);
        return r.empty() || r[0][0].is_null() ? std::string("<none>")
                                              : std::string(r[0][0].c_str());
    });
}

TEST(ConnzE2e, RecordsTheAddressOfAConnectedVesko) {
    KORVANE_REQUIRE_DB();
    testsupport::TestPki tls;
    testsupport::MonitoredNats nats(tls);
    ASSERT_TRUE(nats.ready()) << nats.log();

    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    const auto id = db::store_support::new_uuid();
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn,"
            " cert_fingerprint) VALUES ($1::uuid, 'vesko-e2e', canonical_now(),"
            " canonical_now(), 'active', 'vesko-e2e', $2)",
            id, nats.client_fingerprint());
    });
    auto vesko = nats.connect_client();

    auto env = testsupport::base_env(tdb.url());
    env["KORVANE_VESKO_NATS_MONITOR_URL"] = nats.monitor_url() + "/";
    testsupport::OstrelProcess server({}, env);
    ASSERT_TRUE(
        server.wait_http("http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + "/health", 30s))
        << server.output();
    const auto sql = "SELECT last_seen_from_ip FROM agents WHERE id = '" + id + "'";
    for (int i = 0; i < 200 && one(pool, sql) == "<none>"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(one(pool, sql), "127.0.0.1") << server.output();
}

TEST(ConnzE2e, AnErrorStatusIsLoggedWithoutThePassword) {
    KORVANE_REQUIRE_DB();
    http::Router r;
    r.get("/connz", [](http::Request&) { return http::Response::text(503, "down"); });
    testsupport::TestServer monitor(std::move(r));
    testsupport::TestDatabase tdb;
    auto env = testsupport::base_env(tdb.url());
    env["KORVANE_VESKO_NATS_MONITOR_URL"] =
        "http://watch:hunter2pw@127.0.0.1:" + std::to_string(monitor.port());
    testsupport::OstrelProcess server({}, env);
    ASSERT_TRUE(
        server.wait_http("http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + "/health", 30s))
        << server.output();
    for (int i = 0; i < 100 && server.output().find("connz: poll failed") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    const auto out = server.output();
    EXPECT_NE(out.find("WARN"), std::string::npos);
    EXPECT_NE(out.find("connz: poll failed"), std::string::npos) << out;
    EXPECT_NE(out.find("connz: endpoint returned an error status"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2pw"), std::string::npos) << out;
}

}  // namespace
