// The real binary: a Vesko report whose scan serves an installed renewal's
// certificate closes it; one serving another certificate leaves it installed.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "db/inventory/scans.hpp"
#include "support/agent_simulator.hpp"
#include "support/database.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sixty-four characters, the length of a SHA-256 in hex. The same value is stored for the
// installed certificate and sent in the scan of svc.internal, so the two can be matched.
const std::string kIssuedFp(64, 'c');

// Builds one entry of a report's scan_results. The host serves as target, subject and single SAN,
// so two entries differ just in host, serial and fingerprint.
nlohmann::json scan(const std::string& host, const std::string& serial, const std::string& fp) {
    return {{"target", host},
            {"port", 443},
            {"certificate",
             {{"subject", host},
              {"issuer", "Test CA"},
              {"serial", serial},
              {"not_before", "2026-01-01T00:00:00Z"},
              {"not_after", "2027-01-01T00:00:00Z"},
              {"sans", {host}},
              {"key_type", "ECDSA"},
              {"key_size", 256},
              {"sig_alg", "ecdsa-with-SHA256"},
              {"days_to_expiry", 200},
              {"fingerprint_sha256", fp}}}};
}

}  // namespace

TEST(RenewalRealBinary, ReportScanClosesTheProvenRenewal) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    auto exec = [&](const std::string& sql, auto&&... args) {
        // Each statement commits by itself, so the server process, on its own connection, sees the
        // rows without any further step.
        return pool->autocommit([&](pqxx::nontransaction& tx) { return tx.exec_params(sql, args...); });
    };
    auto agent = core::new_uuid_v4();
    exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
         " ($1::uuid, 'vesko-1', canonical_now(), canonical_now(), 'active', 'vesko-1')",
         agent);
    // Installed renewals whose acknowledgement recorded serial 0A1B.
    auto installed = [&](const std::string& host) {
        // The observation and the renewal below share this id, derived from host and port. It ties
        // the renewal to the certificate identity stored under key.
        auto target = db::scans::synthetic_target_id(host, 443);
        auto key = core::new_uuid_v4();
        // $2 fills both fingerprint columns. Both hosts get the same fingerprint, so identity_key,
        // a new UUID per call, is what keeps the two identities apart.
        exec("INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
             " subject, issuer, not_before, not_after) VALUES ($1, $2, $2, '0A1B', $3, 'CN=CA',"
             " '2026-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00')",
             key, kIssuedFp, host);
        exec("INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
             " identity_key) VALUES ($1, $2, 'renewal_ack', '2026-01-02T00:00:00+00:00', $3)",
             core::new_uuid_v4(), target, key);
        auto id = core::new_uuid_v4();
        exec("INSERT INTO renewals (id, target_id, method, status, started_at, installed_at,"
             " issued_serial, hostname, port) VALUES ($1::uuid, $2, 'acme', 'installed',"
             " '2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00', '0A1B', $3, 443)",
             id, target, host);
        return id;
    };
    auto proven = installed("svc.internal");
    auto stale = installed("old.internal");

    auto dir = fs::temp_directory_path() / ("renewals-e2e-" + db.name());
    // NATS has to be up before the server starts, because its URL goes into the server's
    // environment below.
    testsupport::NatsServer nats(dir / "nats", testsupport::free_port());
    ASSERT_TRUE(nats.ready()) << nats.log();
    auto env = testsupport::base_env(db.url());
    env["KORVANE_VESKO_NATS_URL"] = nats.url();
    // The installs above are months old: keep the sweep's watchdog from
    // moving them to "action_needed" while the report is judged.
    env["KORVANE_RENEWAL_VERIFY_TIMEOUT_SECS"] = "315360000";
    testsupport::OstrelProcess ostrel({}, env);
    ASSERT_TRUE(ostrel.wait_http("http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + "/health", 60s))
        << ostrel.output();
    // Core NATS does not keep messages for subscribers that arrive later, so a report published
    // before the subscription could be lost. The wait ends after 200 rounds of 50 ms, ten seconds,
    // at the latest.
    for (int i = 0; i < 200 && ostrel.output().find("vesko_nats: subscribed") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);

    testsupport::AgentSimulator vesko({nats.url(), agent, std::nullopt});
    nlohmann::json report{{"agent_id", agent},
                          {"hostname", "box-1"},
                          {"timestamp", "2026-12-19T00:00:00Z"},
                          {"scan_results",
                           {scan("svc.internal", "0A1B", kIssuedFp),
                            scan("old.internal", "09", std::string(64, 'd'))}}};
    EXPECT_EQ(vesko.publish("report", report.dump()), "");
    vesko.flush();

    auto status = [&](const std::string& id) {
        return exec("SELECT status FROM renewals WHERE id = $1::uuid", id)[0][0].as<std::string>();
    };
    // Shows that the report's second entry has been stored. Without it, "installed" for
    // old.internal could just mean that its scan had not arrived yet.
    auto stale_scanned = [&] {
        return exec("SELECT count(*) FROM scans WHERE hostname = 'old.internal'")[0][0].as<int>() >
               0;
    };
    // The renewal passes through "verified" on its way to "closed": wait for the end state.
    for (int i = 0; i < 300 && (status(proven) != "closed" || !stale_scanned()); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(proven), "closed") << ostrel.output();
    // A single Vesko report is the evidence here, and the closed renewal has to say so in its
    // metadata as well as in status_detail.
    auto row = exec("SELECT metadata ->> 'closure_vantage', status_detail FROM renewals"
                    " WHERE id = $1::uuid",
                    proven);
    EXPECT_EQ(std::string(row[0][0].c_str()), "internal_only");
    EXPECT_EQ(std::string(row[0][1].c_str()), "closed_single_vantage");
    EXPECT_EQ(status(stale), "installed");
    // The close is marked once in the feed, for the renewal's host.
    const auto feed = [&] {
        // Count and texts come back as one string. string_agg over no rows is NULL and would turn
        // the whole concatenation NULL; coalesce makes an empty feed read "0 " instead, which the
        // wait below compares with.
        return exec("SELECT count(*) || ' ' || coalesce(string_agg(message || ' ' || hostname, '|'),"
                    " '') FROM activity_events WHERE message LIKE 'Renewal completed%'")[0][0]
            .as<std::string>();
    };
    // The feed entry may appear after the status change, so it gets its own wait of up to five
    // seconds.
    for (int i = 0; i < 100 && feed() == "0 "; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(feed(), "1 Renewal completed for `svc.internal` svc.internal");
    // With an error_code, remove_all reports a failed clean-up there instead of throwing and
    // failing the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
}
