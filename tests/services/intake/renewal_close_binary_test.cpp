// The real binary: a Vesko report whose scan serves an installed renewal's
// certificate closes it; one serving another certificate leaves it
// installed, also when that certificate carries the issued serial.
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
#include "support/test_certs.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sixty-four characters is the length of a SHA-256 digest in hex. The same value is stored for
// both seeded identities and served in the svc.internal scan, while the old.internal scan carries
// 64 times 'd' and so cannot match it.
const std::string kIssuedFp(64, 'c');

// Builds one entry of a report's scan_results. The port is fixed at 443 because the renewals are
// seeded under synthetic_target_id(host, 443); a scan of another port would concern another
// target. Only the host, serial and fingerprint vary, so a different outcome between two scans
// comes from those.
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

// Seeds the database, starts NATS and then the binary, publishes one report with two scans and
// polls the tables for the outcome. The order matters: the binary needs the broker's URL at start,
// and the renewals must exist before the report that judges them.
TEST(RenewalRealBinary, ReportScanClosesTheProvenRenewal) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    // Each statement commits by itself, so the separate ostrel process sees the seeded rows and
    // the polls below see what that process has committed since.
    auto exec = [&](const std::string& sql, auto&&... args) {
        return pool->autocommit([&](pqxx::nontransaction& tx) { return tx.exec_params(sql, args...); });
    };
    // One id serves as the agents row, the simulator's identity and the report's agent_id; the
    // three have to agree for the report to count as this agent's.
    auto agent = core::new_uuid_v4();
    exec("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
         " ($1::uuid, 'vesko-1', canonical_now(), canonical_now(), 'active', 'vesko-1')",
         agent);
    // Installed renewals whose acknowledgement recorded serial 0A1B.
    auto installed = [&](const std::string& host) {
        // A scan names only a host and a port, so the observation and the renewal are both filed
        // under the id derived from that pair.
        auto target = db::scans::synthetic_target_id(host, 443);
        auto key = core::new_uuid_v4();
        // $2 is bound to two columns, so fingerprint and fingerprint_sha256 hold the same bare
        // hex.
        exec("INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
             " subject, issuer, not_before, not_after) VALUES ($1, $2, $2, '0A1B', $3, 'CN=CA',"
             " '2026-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00')",
             key, kIssuedFp, host);
        // This ties the identity to the target as the install's own claim. Both hosts get such a
        // row, and for old.internal it must not be enough to close the renewal.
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
    // The two renewals are seeded alike, down to serial and fingerprint; what the report says
    // about each host is the only thing that sets them apart.
    auto proven = installed("svc.internal");
    auto stale = installed("old.internal");

    // The database's name is part of the path, so runs on different databases do not share a
    // broker directory.
    auto dir = fs::temp_directory_path() / ("renewals-e2e-" + db.name());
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
    // A healthy HTTP endpoint does not show that the subscription exists, and core NATS drops a
    // message nobody is subscribed to. The log line is therefore awaited before publishing, for
    // about 10 seconds at most (200 × 50 ms).
    for (int i = 0; i < 200 && ostrel.output().find("vesko_nats: subscribed") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);

    testsupport::AgentSimulator vesko({nats.url(), agent, std::nullopt});
    // Both scans travel in one report, so the same intake run has to close one renewal and leave
    // the other.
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
    // That old.internal stays "installed" means something only after its scan was stored; without
    // this condition the check would also pass on a report not yet handled.
    auto stale_scanned = [&] {
        return exec("SELECT count(*) FROM scans WHERE hostname = 'old.internal'")[0][0].as<int>() >
               0;
    };
    // status_detail can still be null while polling, and as<std::string>() throws on null, so null
    // is read as an empty string.
    auto detail = [&](const std::string& id) {
        const auto r = exec("SELECT status_detail FROM renewals WHERE id = $1::uuid", id);
        return r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
    };
    // The renewal passes through "verified" on its way to "closed", and its detail is written
    // after its status: wait for the end state.
    for (int i = 0; i < 600 && (status(proven) != "closed" ||
                                detail(proven) != "closed_single_vantage" || !stale_scanned());
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(proven), "closed") << ostrel.output();
    auto row = exec("SELECT metadata ->> 'closure_vantage', status_detail FROM renewals"
                    " WHERE id = $1::uuid",
                    proven);
    // c_str() yields an empty string for a null field, so a missing value shows up as a failed
    // comparison instead of an exception.
    EXPECT_EQ(std::string(row[0][0].c_str()), "internal_only");
    EXPECT_EQ(std::string(row[0][1].c_str()), "closed_single_vantage");
    EXPECT_EQ(status(stale), "installed");
    // The close is marked once in the feed, for the renewal's host.
    const auto feed = [&] {
        // Count and text are folded into one string. With no entry it is "0 ", since coalesce
        // turns the null aggregate into an empty string; one entry gives "1 message host", and a
        // second would change the count and add a part after '|'.
        return exec("SELECT count(*) || ' ' || coalesce(string_agg(message || ' ' || hostname, '|'),"
                    " '') FROM activity_events WHERE message LIKE 'Renewal completed%'")[0][0]
            .as<std::string>();
    };
    for (int i = 0; i < 100 && feed() == "0 "; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(feed(), "1 Renewal completed for `svc.internal` svc.internal");
    // The broker is still running here, as it stops only at the end of the scope. With an
    // error_code, remove_all reports a failed deletion instead of throwing, so leftovers cannot
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Another signer's look-alike (our serial, our CA's name) served on the
// endpoint proves nothing; the certificate the renewal installed, known by
// the CA's record, closes it and retires the deployment the worker would
// otherwise keep probing. A renewal still "issued" (its acknowledgement
// lost) closes on a report serving its certificate.
TEST(RenewalRealBinary, OnlyTheInstalledCertificateClosesARenewal) {
    // Two reports are sent in turn. The first serves the look-alike on svc.internal and the right
    // certificate on api.internal, so only the latter may close; the second serves the genuine one
    // on svc.internal.
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    auto exec = [&](const std::string& sql, auto&&... args) {
        return pool->autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec_params(sql, args...); });
    };
    // The two issuers share serial 1 and a name but are made separately, so a check by issuer name
    // cannot tell their leaves apart.
    const auto ca = testsupport::make_cert(1, "Korvane Internal CA");
    const auto rogue = testsupport::make_cert(1, "Korvane Internal CA");
    const auto genuine = testsupport::make_cert(0x0A1C, "svc.internal", &ca, true, "svc.internal");
    const auto lookalike =
        testsupport::make_cert(0x0A1C, "svc.internal", &rogue, true, "svc.internal");
    const auto other = testsupport::make_cert(0x0A1D, "api.internal", &ca, true, "api.internal");
    // Drops the 7 characters of "sha256:", because the scans carry bare hex; the deployment row
    // below puts the prefix back.
    const auto hex = [](const testsupport::MadeCert& c) { return c.fingerprint.substr(7); };
    // If both leaves had the same fingerprint, the first report would be real proof and the test
    // would show nothing.
    ASSERT_NE(hex(genuine), hex(lookalike));

    auto agent = core::new_uuid_v4();
    exec(
        "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
        " ($1::uuid, 'vesko-1', canonical_now(), canonical_now(), 'active', 'vesko-1')",
        agent);
    // The look-alike is left out of the CA's record on purpose. For api.internal this PEM is the
    // only seeded row from which the issued certificate's fingerprint can be derived.
    for (const auto* c : {&genuine, &other})
        exec(
            "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after) VALUES"
            " ($1, $2, 'leaf', $3, '2026-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00')",
            core::new_uuid_v4(), c->serial_hex, c->pem);
    // installed_at is set only for status 'installed'; an 'issued' renewal gets null there, as
    // when no acknowledgement arrived.
    const auto renewal = [&](const std::string& host, const std::string& status,
                             const std::string& serial) {
        auto id = core::new_uuid_v4();
        exec(
            "INSERT INTO renewals (id, target_id, method, status, started_at, issued_at,"
            " installed_at, issued_serial, hostname, port) VALUES ($1::uuid, $2, 'builtin_ca',"
            " $3, canonical_now(), canonical_now(), CASE WHEN $3::text = 'installed' THEN"
            " canonical_now() END, $4, $5, 443)",
            id, db::scans::synthetic_target_id(host, 443), status, serial, host);
        return id;
    };
    const auto installed = renewal("svc.internal", "installed", genuine.serial_hex);
    const auto issued = renewal("api.internal", "issued", other.serial_hex);
    // The install's check, not due before the report settles the renewal.
    const auto deployment = core::new_uuid_v4();
    // verification_status is not given, so the column's default applies; the check after the first
    // report expects it to read "pending".
    exec(
        "INSERT INTO cert_deployments (id, renewal_id, hostname, port, deployed_fingerprint,"
        " deployed_at, verify_after, created_at, updated_at) VALUES ($1::uuid, $2::uuid,"
        " 'svc.internal', 443, $3, '2026-01-02T00:00:00+00:00', '2999-01-01T00:00:00+00:00',"
        " canonical_now(), canonical_now())",
        deployment, installed, "sha256:" + hex(genuine));

    auto dir = fs::temp_directory_path() / ("renewals-lookalike-e2e-" + db.name());
    testsupport::NatsServer nats(dir / "nats", testsupport::free_port());
    ASSERT_TRUE(nats.ready()) << nats.log();
    auto env = testsupport::base_env(db.url());
    env["KORVANE_VESKO_NATS_URL"] = nats.url();
    // 315360000 seconds are 3650 days, far beyond the length of the test.
    env["KORVANE_RENEWAL_VERIFY_TIMEOUT_SECS"] = "315360000";
    testsupport::OstrelProcess ostrel({}, env);
    ASSERT_TRUE(ostrel.wait_http("http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + "/health", 60s))
        << ostrel.output();
    for (int i = 0; i < 200 && ostrel.output().find("vesko_nats: subscribed") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);

    testsupport::AgentSimulator vesko({nats.url(), agent, std::nullopt});
    auto report = [&](const nlohmann::json& scans) {
        nlohmann::json r{{"agent_id", agent},
                         {"hostname", "box-1"},
                         {"timestamp", "2026-12-19T00:00:00Z"},
                         {"scan_results", scans}};
        EXPECT_EQ(vesko.publish("report", r.dump()), "");
        vesko.flush();
    };
    auto one = [&](const std::string& sql, const std::string& arg) {
        auto r = exec(sql, arg);
        return r.empty() || r[0][0].is_null() ? std::string("<none>")
                                              : std::string(r[0][0].c_str());
    };
    auto status = [&](const std::string& id) {
        return one("SELECT status FROM renewals WHERE id = $1::uuid", id);
    };
    auto scans_of = [&](const std::string& host) {
        return std::stoi(one("SELECT count(*) FROM scans WHERE hostname = $1", host));
    };

    report(nlohmann::json::array({scan("svc.internal", genuine.serial_hex, hex(lookalike)),
                                  scan("api.internal", other.serial_hex, hex(other))}));
    // Waits for the api.internal close and also for the stored svc.internal scan, so the two
    // "unchanged" checks below look at a report that was really processed.
    for (int i = 0; i < 300 && (status(issued) != "closed" || scans_of("svc.internal") == 0); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(issued), "closed") << ostrel.output();
    EXPECT_EQ(status(installed), "installed") << ostrel.output();
    EXPECT_EQ(
        one("SELECT verification_status FROM cert_deployments WHERE id = $1::uuid", deployment),
        "pending");

    // Compared with the first report's svc.internal scan, only the fingerprint differs; the serial
    // is the same, so the fingerprint decides.
    report(nlohmann::json::array({scan("svc.internal", genuine.serial_hex, hex(genuine))}));
    for (int i = 0; i < 300 && status(installed) != "closed"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(installed), "closed") << ostrel.output();
    // The renewal links to the certificate it installed, not the look-alike.
    const auto linked =
        one("SELECT COALESCE(i.fingerprint_sha256, i.fingerprint) FROM renewals r JOIN"
            " certificate_observations o ON o.id = r.new_cert_id JOIN cert_identities i"
            " ON i.identity_key = o.identity_key WHERE r.id = $1::uuid",
            installed);
    EXPECT_NE(linked.find(hex(genuine)), std::string::npos) << linked;
    // Nothing is left for the worker to probe, and the Manage row's
    // "waiting on the post-install check" reads no pending check.
    for (int i = 0; i < 100 && one("SELECT verification_status FROM cert_deployments WHERE id ="
                                   " $1::uuid",
                                   deployment) == "pending";
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(one("SELECT verification_status || ' ' || last_error FROM cert_deployments"
                  " WHERE id = $1::uuid",
                  deployment),
              "retired renewal closed; the post-install check is no longer needed");
    // Counts by host and not by id, so a new pending check created for the same endpoint would be
    // noticed too.
    EXPECT_EQ(one("SELECT count(*) FROM cert_deployments WHERE hostname = $1"
                  " AND verification_status = 'pending'",
                  "svc.internal"),
              "0");
    std::error_code ec;
    fs::remove_all(dir, ec);
}
