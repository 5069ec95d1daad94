// The real binary's external monitoring: the first sweep about 60 s after
// start probes a managed endpoint through the stand-in scanner, and
// readiness reports the loop before and after; with the scanner missing
// the sweep aborts and says so. Both servers run side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/encoding.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/inventory/scans.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"
#include "support/scan_pki.hpp"
#include "support/tls_endpoint.hpp"
#include "support/verification_code.hpp"

using namespace std::chrono_literals;

namespace {

using Json = nlohmann::ordered_json;

// Pairs a test database with the environment and process of one real binary, so that two servers
// can run at once without sharing state. One gets a working scanner and a TLS endpoint to probe,
// the other a scanner path that does not exist. Managed hosts and environment changes must be in
// place before `start`, which waits for the health route. The test then reads readiness before the
// first tick, waits until both servers have finished theirs, and compares scans, observations and
// feed messages in each database.
struct Server {
    std::unique_ptr<testsupport::TestDatabase> db = std::make_unique<testsupport::TestDatabase>();
    // Built from the database's URL, so `db` has to stay declared above it: members are
    // initialised in order of declaration. `process` comes last and is therefore destroyed first,
    // while its database still exists.
    std::map<std::string, std::string> env = testsupport::base_env(db->url());
    std::unique_ptr<testsupport::OstrelProcess> process;

    std::string one(const std::string& sql) {
        return db->pool()->autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec(sql);
            return r.empty() || r[0][0].is_null() ? std::string("<none>")
                                                  : std::string(r[0][0].c_str());
        });
    }
    // The host name doubles as the record's id, and the port becomes the only entry of its public
    // endpoints.
    void managed(const std::string& host, int port) {
        db->pool()->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO hostname_records (id, hostname, fleet_state, public_endpoints)"
                " VALUES ($1, $1, 'fleet_managed', ARRAY[$2::int])",
                host, port);
        });
    }
    void start() {
        ASSERT_TRUE(testsupport::start_ostrel(process, env, [&](testsupport::OstrelProcess& p) {
            return p.wait_http(url("/health"), 30s);
        })) << process->output();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + path;
    }
    // Readiness under a loaded machine can come back empty (the request
    // failed); ask again rather than judge a missing answer.
    Json sweep() {
        // Declared outside the loop so that the failure message can show the last answer received.
        // Forty tries with 250 ms pauses give about 10 s, plus the time of the requests.
        std::string body;
        for (int i = 0; i < 40; ++i) {
            body = testsupport::http_get(url("/readyz")).body;
            // The `false` turns exceptions off: an empty or broken body yields a discarded value,
            // which counts as one more failed try.
            auto parsed = Json::parse(body, nullptr, false);
            if (!parsed.is_discarded() && parsed.contains("probe_sweep"))
                return parsed.at("probe_sweep");
            std::this_thread::sleep_for(250ms);
        }
        // A function that returns a value cannot use ASSERT, so the failure is recorded and an
        // empty object returned. The caller's comparisons then fail too, without a crash.
        ADD_FAILURE() << "no readiness answer: " << body;
        return Json::object();
    }
};

TEST(ProbeSweep, TheFirstSweepProbesManagedEndpoints) {
    KORVANE_REQUIRE_DB();
    testsupport::ScanPki pki;
    testsupport::ScanLeafSpec spec;
    spec.common_name = "edge.localhost";
    spec.dns_names = {"edge.localhost"};
    testsupport::TlsEndpoint endpoint(pki.leaf(spec));

    Server good, missing;
    good.managed("edge.localhost", endpoint.port());
    good.env["VESKO_PATH"] = KORVANE_VESKO_BIN;
    good.env["BADGE_HMAC_SECRET"] = "e2e-key";
    // Five minutes shows up as `interval 300s` in the readiness detail below. The other server
    // does not set it here and reports 21600 s, which is six hours.
    good.env["KORVANE_SCAN_INTERVAL"] = "5m";
    missing.managed("gone.localhost", endpoint.port());
    missing.env["VESKO_PATH"] = "/nonexistent";
    // Both are started before anything is awaited, so their first ticks fall in the same minute
    // and one wait covers both.
    good.start();
    missing.start();

    auto before = good.sweep();
    EXPECT_EQ(before["detail"], "no probe tick completed yet (interval 300s)");
    // Compared as text, key order included; `ordered_json` keeps the keys as the server sent them.
    EXPECT_EQ(before["extra"].dump(), R"({"last_tick_unix":0,"stats":null})");
    EXPECT_EQ(before["status"], "ok");
    EXPECT_EQ(missing.sweep()["detail"], "no probe tick completed yet (interval 21600s)");

    // The scan row is written before the observation and the proof latch:
    // wait for the whole tick, not its first row.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Goes on while either server is unfinished: the good one until its tick time is no longer 0,
    // the other until it has an error event. Running into the deadline is no failure in itself;
    // the expectations below then report what is absent.
    while (std::chrono::steady_clock::now() < deadline &&
           (good.sweep()["extra"]["last_tick_unix"] == 0 ||
            missing.one("SELECT count(*) FROM activity_events WHERE severity = 'error'") == "0"))
        std::this_thread::sleep_for(500ms);

    EXPECT_EQ(good.one("SELECT scan_type || ' ' || vantage || ' ' || findings_version || ' ' ||"
                       " score || ' ' || tier FROM scans"),
              "network_probe external 4 100 Exceptional")
        << good.process->output();
    EXPECT_EQ(good.one("SELECT target_id FROM scans"),
              db::scans::synthetic_target_id("edge.localhost", endpoint.port()));
    // Recomputed from the key set above, the host and the score of 100, so a change in any of the
    // three would show.
    EXPECT_EQ(good.one("SELECT verification_code FROM scans"),
              testsupport::expected_verification_code("e2e-key", "edge.localhost", 100));
    EXPECT_EQ(
        good.one("SELECT proof_state FROM hostname_records WHERE hostname = 'edge.localhost'"),
        "served_observed");
    EXPECT_EQ(
        good.one("SELECT count(*) FROM certificate_observations WHERE source = 'network_probe'"),
        "1");
    auto after = good.sweep();
    // `rfind` with position 0 matches only at the start, so this is a prefix test; the rest of the
    // text varies from run to run.
    EXPECT_EQ(after["detail"].get<std::string>().rfind("last probe tick ", 0), 0u) << after.dump();
    std::vector<std::string> keys;
    for (auto it = after["extra"]["stats"].begin(); it != after["extra"]["stats"].end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"targets", "due", "attempted", "failed", "never_probed",
                                        "oldest_external_age_secs", "aborted_missing_vesko"}));

    // The count of 1 in the message is the single host given to this server by `managed`.
    EXPECT_EQ(missing.one("SELECT message FROM activity_events WHERE severity = 'error' AND"
                          " category = 'system'"),
              "External monitoring aborted: the Ostrel's Vesko binary was not found (set "
              "VESKO_PATH or install 'vesko' on PATH). 1 managed endpoint(s) were due and none "
              "were probed.");
    EXPECT_NE(missing.process->output().find(
                  "external monitoring aborted this tick: Ostrel Vesko binary unavailable (set "
                  "VESKO_PATH or install 'vesko' on PATH)"),
              std::string::npos);
    // The aborted tick must not leave a scan row that could pass for a result.
    EXPECT_EQ(missing.one("SELECT count(*) FROM scans"), "0");
}

}  // namespace
