// A report's certificates on disk are written as one transaction: a bad
// item must still cost only itself, and reports of one agent (or of agents
// sharing a name) that run at once must leave the same rows as one by one.
#include <gtest/gtest.h>

#include <thread>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/base/store_support.hpp"
#include "db/inventory/scans.hpp"
#include "fixture.hpp"
#include "services/intake/report.hpp"
#include "services/intake/scan_budget.hpp"
#include "support/log_capture.hpp"

namespace wr = wire::report::v1;
namespace ws = wire::scan::v1;

namespace {

class ReportBatchTest : public intaketest::FeedDbTest {
  protected:
    static wr::LocalCert cert(const std::string& serial, const std::string& path,
                              const std::string& name) {
        return intaketest::disk_cert(serial, path, name);
    }
    static ws::ScanResult scan(const std::string& name, const std::string& serial) {
        return intaketest::served_scan(name, serial);
    }

    static wr::AgentReport scans(const std::string& agent, std::vector<ws::ScanResult> list) {
        wr::AgentReport r;
        r.agent_id = agent;
        r.hostname = "host.batch.test";
        r.scan_results = std::move(list);
        return r;
    }

    void add_asset(const std::string& id, const std::string& name) {
        exec(
            "INSERT INTO inventory_assets (id, asset_key, hostname, port, created_at, updated_at)"
            " VALUES ($1, $2 || ':443', $2, 443, canonical_now(), canonical_now())",
            id, name);
    }

    static wr::AgentReport report(const std::string& agent, std::vector<wr::LocalCert> certs) {
        wr::AgentReport r;
        r.agent_id = agent;
        r.hostname = "host.batch.test";
        r.local_certs = std::move(certs);
        r.cert_dirs = {"/etc/app"};
        return r;
    }

    // (serial, path) of every observation of the agent that holds a path.
    std::string held(const std::string& agent) {
        return one(
            "SELECT string_agg(i.serial || '@' || o.cert_file_path, ',' ORDER BY i.serial)"
            " FROM certificate_observations o JOIN cert_identities i USING (identity_key)"
            " WHERE o.vesko_id = $1 AND o.cert_file_path IS NOT NULL",
            agent);
    }

    // The names the agent serves.
    std::string served(const std::string& agent) {
        return one(
            "SELECT string_agg(hostname, ',' ORDER BY hostname) FROM servings"
            " WHERE agent_id = $1::uuid",
            agent);
    }
};

// The registration authority names its certificates "service:<host>": the
// host record is the host, never the subject text.
TEST_F(ReportBatchTest, ARegistrationAuthoritySubjectNamesItsHost) {
    const auto agent = add_agent("web1");
    auto c = cert("0A", "/etc/app/svc.pem", "svc.batch.test");
    c.subject = "service:svc.batch.test";
    c.sans = {};
    EXPECT_EQ(vesko_inventory::first_endpoint_name(c), "svc.batch.test");
    c.sans = {"svc.batch.test"};
    agent::process_agent_report(state_, testsupport::typed_agent(agent), report(agent, {c}));
    EXPECT_EQ(one("SELECT string_agg(hostname, ',') FROM hostname_records"), "svc.batch.test");
}

// One agent's flood stores only its bound: per report, then per interval;
// another agent's scans are not counted against it.
TEST_F(ReportBatchTest, AScanFloodStoresOnlyItsBound) {
    const auto flooder = add_agent("db1");
    const auto other = add_agent("web1");
    auto clock = std::make_shared<core::ManualClock>(*core::parse_rfc3339("2026-12-19T00:00:00Z"));
    state_.clock = clock;
    state_.scan_budget = std::make_shared<agent::ScanBudget>(
        agent::ScanBudgetLimits{3, 5, std::chrono::seconds(3600)});
    const auto burst = [&](const std::string& who, const std::string& tag, int n) {
        std::vector<ws::ScanResult> list;
        for (int i = 0; i < n; ++i)
            list.push_back(
                scan("f" + tag + std::to_string(i) + ".flood.test", "0" + std::to_string(i)));
        agent::process_agent_report(state_, testsupport::typed_agent(who),
                                    scans(who, std::move(list)));
    };
    const auto stored = [&](const std::string& who) {
        return one("SELECT count(*) FROM scans WHERE agent_id = $1::uuid", who);
    };
    testsupport::LogCapture logs;
    burst(flooder, "a", 10);
    EXPECT_EQ(stored(flooder), "3");
    burst(flooder, "b", 10);
    EXPECT_EQ(stored(flooder), "5");
    burst(other, "c", 2);
    EXPECT_EQ(stored(other), "2");
    const auto text = logs.text();
    const auto warn = text.find("agent scans over their bound");
    ASSERT_NE(warn, std::string::npos) << text;
    EXPECT_EQ(text.find("agent scans over their bound", warn + 1), std::string::npos) << text;
    const auto line = text.substr(warn, text.find('\n', warn) - warn);
    EXPECT_NE(line.find("scans=10 stored=3 kept=3 per_report_limit=3"), std::string::npos) << line;
    // A report that stores nothing says so too, once in the interval.
    burst(flooder, "e", 4);
    burst(flooder, "f", 4);
    EXPECT_EQ(stored(flooder), "5");
    const auto later = logs.text().substr(text.size());
    const auto nothing = later.find("agent scans over their bound");
    ASSERT_NE(nothing, std::string::npos) << later;
    EXPECT_NE(later.find("scans=4 stored=0 kept=0 ", nothing), std::string::npos) << later;
    EXPECT_EQ(later.find("agent scans over their bound", nothing + 1), std::string::npos) << later;
    // The next interval has its own bound.
    clock->advance(std::chrono::seconds(3600));
    burst(flooder, "d", 2);
    EXPECT_EQ(stored(flooder), "7");
}

// A scan and the disk that spell one certificate's fingerprint otherwise
// (upper case, colons, a prefix) find one identity; the next report then
// has no file to call overwritten.
TEST_F(ReportBatchTest, OneCertificateHasOneIdentityWhateverItsFingerprintsSpelling) {
    const std::string hex = std::string(32, 'e') + std::string(32, '7');
    std::string pairs;
    for (int i = 0; i < 32; ++i) pairs += std::string(i ? ":" : "") + (i < 16 ? "EE" : "77");
    for (const auto& [scan_fp, disk_fp] : std::vector<std::pair<std::string, std::string>>{
             {core::ascii_upper(hex), hex},
             {"SHA256:" + core::ascii_upper(hex), "sha256:" + hex},
             {pairs, core::ascii_upper(hex)},
             {hex, core::ascii_lower(pairs)}}) {
        SCOPED_TRACE(scan_fp + " / " + disk_fp);
        exec("DELETE FROM certificate_observations");
        exec("DELETE FROM cert_identities");
        const auto agent = add_agent("web-" + db::store_support::new_uuid().substr(0, 8));
        auto r = report(agent, {cert("0C", "/etc/app/shop.pem", "shop.batch.test")});
        (*r.local_certs)[0].fingerprint_sha256 = disk_fp;
        auto served = scan("shop.batch.test", "0C");
        served.certificate->fingerprint_sha256 = scan_fp;
        r.scan_results = std::vector<ws::ScanResult>{served};
        testsupport::LogCapture logs;
        for (int round = 0; round < 3; ++round)
            agent::process_agent_report(state_, testsupport::typed_agent(agent), r);
        EXPECT_EQ(one("SELECT string_agg(identity_key, ',') FROM cert_identities"),
                  "sha256:" + hex);
        EXPECT_EQ(one("SELECT count(*) FROM certificate_observations"
                      " WHERE cert_file_path_retired_at IS NOT NULL"),
                  "0");
        EXPECT_EQ(logs.text().find("Retired stale certificate(s) from an overwritten file"),
                  std::string::npos)
            << logs.text();
        EXPECT_EQ(one("SELECT string_agg(DISTINCT cert_info_json(cert_info) ->>"
                      " 'fingerprint_sha256', ',') FROM scans WHERE agent_id = $1::uuid",
                      agent),
                  hex);
    }
}

// A flood of one name stores the report's share, and its warning says how
// many of them the name's keep count left; one whose scans could not be
// written says that none were stored.
TEST_F(ReportBatchTest, AFloodOfOneNameSaysWhatItStoredAndWhatWasKept) {
    state_.scan_budget = std::make_shared<agent::ScanBudget>(
        agent::ScanBudgetLimits{5, 100, std::chrono::seconds(3600)});
    exec("UPDATE retention_config SET scans_keep_per_vantage = 2");
    const auto flood = [&](const std::string& agent) {
        wr::AgentReport r = scans(agent, {});
        for (int i = 0; i < 12; ++i) {
            ws::ScanResult s;
            s.target = "one.flood.test";
            s.port = 443;
            r.scan_results->push_back(s);
        }
        testsupport::LogCapture logs;
        agent::process_agent_report(state_, testsupport::typed_agent(agent), r);
        const auto text = logs.text();
        const auto warn = text.find("agent scans over their bound");
        if (warn == std::string::npos) return text;
        return text.substr(warn, text.find('\n', warn) - warn);
    };
    const auto agent = add_agent("flood1");
    EXPECT_NE(flood(agent).find("scans=12 stored=5 kept=2 "), std::string::npos);
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE agent_id = $1::uuid", agent), "2");
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records WHERE hostname = 'one.flood.test'"), "1");

    // Scans that cannot be stored are not counted as stored.
    const auto refused = add_agent("flood2");
    exec(
        "CREATE FUNCTION refuse_scans() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " RAISE EXCEPTION 'refused'; END $$");
    exec("CREATE TRIGGER refuse_scans BEFORE INSERT ON scans FOR EACH ROW WHEN (NEW.agent_id = '" +
         refused + "'::uuid) EXECUTE FUNCTION refuse_scans()");
    EXPECT_NE(flood(refused).find("scans=12 stored=0 kept=0 "), std::string::npos);
}

TEST_F(ReportBatchTest, ABadCertificateCostsOnlyItself) {
    const auto agent = add_agent("web1");
    // A stale path under the swept directory, retired by the report.
    agent::process_agent_report(
        state_, testsupport::typed_agent(agent),
        report(agent, {cert("09", "/etc/app/gone.pem", "gone.batch.test")}));
    exec(
        "CREATE FUNCTION refuse_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF canonical_serial(NEW.serial) = '0BAD' THEN RAISE EXCEPTION 'refused'; END IF;"
        " RETURN NEW; END $$");
    exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT OR UPDATE ON cert_identities"
        " FOR EACH ROW EXECUTE FUNCTION refuse_bad()");

    agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                report(agent, {cert("01", "/etc/app/a.pem", "a.batch.test"),
                                               cert("BAD", "/etc/app/b.pem", "b.batch.test"),
                                               cert("02", "/etc/app/c.pem", "c.batch.test")}));

    EXPECT_EQ(held(agent), "01@/etc/app/a.pem,02@/etc/app/c.pem");
    EXPECT_EQ(one("SELECT count(*) FROM certificate_observations WHERE vesko_id = $1", agent), "3");
    EXPECT_EQ(one("SELECT cert_files::text FROM certificate_observations o JOIN cert_identities i"
                  " USING (identity_key) WHERE i.serial = '02'"),
              R"([{"path": "/etc/app/c.pem", "shape": "leaf", "cert_count": 1}])");
    // The refused certificate's name is still an endpoint, as it was when
    // every write stood alone.
    EXPECT_EQ(served(agent), "a.batch.test,b.batch.test,c.batch.test,gone.batch.test");
    EXPECT_EQ(one("SELECT count(*) FROM inventory_assets WHERE asset_key LIKE '%.batch.test:443'"),
              "4");
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records WHERE hostname LIKE '%.batch.test'"), "4");
}

TEST_F(ReportBatchTest, TheReportsGateAnswersEachName) {
    const auto agent = add_agent("web1");
    const auto other = add_agent("web2");
    // Another agent declares b on 8443 only: this agent may not mint b:443.
    // (who declares, name, port, the report's two names, served afterwards)
    const struct {
        std::string declarer, name;
        int port;
        const char *first, *second, *served;
    } steps[] = {
        // Another agent declares b on 8443 only: this agent may not mint b:443.
        {other, "b.batch.test", 8443, "a", "b", "a.batch.test"},
        // Declarations of its own restrict it to them.
        {agent, "c.batch.test", 443, "c", "d", "a.batch.test,c.batch.test"},
    };
    int serial = 0;
    for (const auto& s : steps) {
        exec(
            "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ($1::uuid, $2, "
            "$3)",
            s.declarer, s.name, s.port);
        std::vector<wr::LocalCert> certs;
        for (const char* n : {s.first, s.second}) {
            const std::string name = std::string(n) + ".batch.test";
            certs.push_back(
                cert("0" + std::to_string(++serial), "/etc/app/" + std::string(n) + ".pem", name));
        }
        agent::process_agent_report(state_, testsupport::typed_agent(agent), report(agent, certs));
        EXPECT_EQ(served(agent), s.served) << s.name;
    }
    // The second sweep of /etc/app no longer saw a.pem and b.pem.
    EXPECT_EQ(held(agent), "03@/etc/app/c.pem,04@/etc/app/d.pem");
}

TEST_F(ReportBatchTest, PathsAreFilledAndRetiredPerFile) {
    const auto agent = add_agent("web1");
    // The agent's scan saw serial 05 on an endpoint: an observation without a path.
    exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer, "
        "not_before,"
        " not_after) VALUES ('scan-key', 'scan-fp', '05', 'x.batch.test', 'Batch CA',"
        " '2026-01-01T00:00:00+00:00', '2027-01-01T00:00:00+00:00')");
    exec(
        "INSERT INTO certificate_observations (id, target_id, identity_key, source, discovered_at, "
        "vesko_id)"
        " VALUES ('scan-obs', 't1', 'scan-key', 'agent_scan', canonical_now(), $1)",
        agent);
    agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                report(agent, {cert("06", "/etc/app/bundle.pem", "y.batch.test"),
                                               cert("07", "/etc/app/bundle.pem", "z.batch.test"),
                                               cert("05", "/etc/app/x1.pem", "x.batch.test"),
                                               cert("05", "/etc/app/x2.pem", "x.batch.test")}));
    // It was given the first file of its serial and, not being what that file
    // holds, lost it again to the file's reconciliation.
    EXPECT_EQ(
        one("SELECT coalesce(cert_file_path, '-') || ' ' || (cert_file_path_retired_at IS NOT NULL)"
            " FROM certificate_observations WHERE id = 'scan-obs'"),
        "- true");

    // bundle.pem now holds 06 only and x1.pem is gone from the sweep: each
    // loses what it no longer holds, the scan's observation included.
    agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                report(agent, {cert("06", "/etc/app/bundle.pem", "y.batch.test"),
                                               cert("05", "/etc/app/x2.pem", "x.batch.test")}));
    EXPECT_EQ(held(agent), "05@/etc/app/x2.pem,06@/etc/app/bundle.pem");
    EXPECT_EQ(one("SELECT cert_file_path_retired_at IS NOT NULL FROM certificate_observations o"
                  " JOIN cert_identities i USING (identity_key) WHERE i.serial = '07'"),
              "t");
}

// The certificate a file still holds keeps that path on every observation
// of it, the endpoint's own (which Revoke and destroy key offers) included;
// only a file overwritten with another certificate retires the old one's.
TEST_F(ReportBatchTest, AFileStillHoldingItsCertificateKeepsThePathEverywhere) {
    const auto agent = add_agent("web1");
    const std::string path = "/etc/app/site/fullchain.pem";
    exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
        " subject, issuer, not_before, not_after) VALUES ('sha256:ab08', 'sha256:ab08',"
        " 'sha256:ab08', '08', 'w.batch.test', 'Batch CA', '2026-01-01T00:00:00+00:00',"
        " '2027-01-01T00:00:00+00:00')");
    exec(
        "INSERT INTO certificate_observations (id, target_id, identity_key, source, discovered_at,"
        " vesko_id, agent_id, cert_file_path) VALUES ('ep-obs', 't1', 'sha256:ab08', 'renewal_ack',"
        " canonical_now(), $1::text, $1::uuid, $2)",
        agent, path);
    const auto endpoint_path = [&] {
        return one(
            "SELECT coalesce(cert_file_path, '-') || ' ' ||"
            " (cert_file_path_retired_at IS NOT NULL) FROM certificate_observations"
            " WHERE id = 'ep-obs'");
    };
    const std::string retired_line = "Retired stale certificate(s) from an overwritten file";
    {
        testsupport::LogCapture logs;
        for (int i = 0; i < 2; ++i)
            agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                        report(agent, {cert("08", path, "w.batch.test")}));
        EXPECT_EQ(endpoint_path(), path + " false");
        EXPECT_EQ(logs.text().find(retired_line), std::string::npos) << logs.text();
    }
    testsupport::LogCapture logs;
    agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                report(agent, {cert("09", path, "w.batch.test")}));
    EXPECT_EQ(endpoint_path(), "- true");
    EXPECT_NE(logs.text().find(retired_line), std::string::npos) << logs.text();
}

TEST_F(ReportBatchTest, ConcurrentReportsLeaveOneRowPerThing) {
    const auto a = add_agent("web1");
    const auto b = add_agent("web2");
    // The same certificate in two files, and a name both agents serve.
    auto certs = [](int shift) {
        std::vector<wr::LocalCert> v;
        for (int i = 0; i < 6; ++i) {
            const int k = (i + shift) % 6;
            v.push_back(cert("1" + std::to_string(k), "/etc/app/" + std::to_string(k) + ".pem",
                             "n" + std::to_string(k) + ".batch.test"));
        }
        v.push_back(cert("10", "/etc/app/copy.pem", "n0.batch.test"));
        v.push_back(cert("77", "/etc/app/shared.pem", "shared.batch.test"));
        return v;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const auto& agent = t % 2 ? b : a;
            // Each report lists the certificates in another order.
            agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                        report(agent, certs(t)));
        });
    for (auto& t : threads) t.join();

    for (const auto& agent : {a, b}) {
        EXPECT_EQ(one("SELECT count(*) FROM certificate_observations WHERE vesko_id = $1", agent),
                  "7");
        EXPECT_EQ(one("SELECT count(*) FROM certificate_observations WHERE vesko_id = $1"
                      " AND cert_file_path IS NOT NULL",
                      agent),
                  "7");
        EXPECT_EQ(one("SELECT count(*) FROM servings WHERE agent_id = $1::uuid", agent), "7");
    }
    EXPECT_EQ(one("SELECT count(*) FROM cert_identities"), "7");
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records WHERE hostname LIKE '%.batch.test'"), "7");
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE hostname = 'shared.batch.test'"), "2");
    EXPECT_EQ(one("SELECT count(*) FROM inventory_assets WHERE asset_key LIKE '%.batch.test:443'"),
              "7");
}

TEST_F(ReportBatchTest, ABadScanCostsOnlyItself) {
    const auto agent = add_agent("web1");
    add_asset("asset-a", "a.scan.test");
    add_asset("asset-bad", "bad.scan.test");
    exec(
        "CREATE FUNCTION refuse_bad_scan() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.hostname = 'bad.scan.test' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; "
        "END $$");
    exec(
        "CREATE TRIGGER refuse_bad_scan BEFORE INSERT ON scans"
        " FOR EACH ROW EXECUTE FUNCTION refuse_bad_scan()");

    agent::process_agent_report(
        state_, testsupport::typed_agent(agent),
        scans(agent,
              {scan("a.scan.test", "21"), scan("bad.scan.test", "22"), scan("c.scan.test", "23")}));

    EXPECT_EQ(one("SELECT string_agg(hostname, ',' ORDER BY hostname) FROM scans"),
              "a.scan.test,c.scan.test");
    // Everything else the refused scan leads to stands, as when every write
    // stood alone: its sighting, record, proof, serving and probe score.
    EXPECT_EQ(one("SELECT count(*) FROM certificate_observations WHERE vesko_id = $1"
                  " AND source = 'agent_scan'",
                  agent),
              "3");
    EXPECT_EQ(
        one("SELECT string_agg(hostname || '=' || proof_state, ',' ORDER BY hostname)"
            " FROM hostname_records WHERE hostname LIKE '%.scan.test'"),
        "a.scan.test=served_observed,bad.scan.test=served_observed,c.scan.test=served_observed");
    EXPECT_EQ(served(agent), "a.scan.test,bad.scan.test,c.scan.test");
    // Scanned alike, scored alike; no scan row to point at.
    EXPECT_EQ(
        one("SELECT (last_probe_score = (SELECT score FROM scans WHERE hostname = 'a.scan.test'))"
            " || ' ' || (last_probe_scan_id IS NULL) FROM inventory_assets WHERE id = 'asset-bad'"),
        "true true");
    EXPECT_EQ(
        one("SELECT last_probe_scan_id = (SELECT id FROM scans WHERE hostname = 'a.scan.test')"
            " FROM inventory_assets WHERE id = 'asset-a'"),
        "t");
}

TEST_F(ReportBatchTest, TheAssetPointsAtItsTargetsNewestScan) {
    const auto agent = add_agent("web1");
    // (earlier rows of the target, all stamped at; the asset then points at
    // the one it names, else at the reported scan)
    const struct {
        const char* name;
        const char* earlier_at;
        std::vector<std::string> earlier;
        const char* points_at;
    } cases[] = {
        {"first.scan.test", nullptr, {}, nullptr},
        {"older.scan.test", "2020-01-01T00:00:00.000000+00:00", {"earlier-old"}, nullptr},
        // Stamped after this scan (a clock step back, say): still the newest.
        {"ahead.scan.test", "2999-01-01T00:00:00.000000+00:00", {"earlier-ahead"}, "earlier-ahead"},
        // Newest rows stamped alike: the greater id.
        {"tied.scan.test",
         "2999-01-01T00:00:00.000000+00:00",
         {"earlier-tie-b", "earlier-tie-c", "earlier-tie-a"},
         "earlier-tie-c"},
    };
    for (const auto& c : cases) {
        const std::string asset = std::string("asset-") + c.name;
        add_asset(asset, c.name);
        for (const auto& id : c.earlier)
            exec(
                "INSERT INTO scans (id, target_id, scan_type, score, scanned_at, hostname, port, "
                "vantage)"
                " VALUES ($1, $2, 'network_probe', 50, $3, $4, 443, 'external')",
                id, db::scans::synthetic_target_id(c.name, 443), std::string(c.earlier_at),
                std::string(c.name));
        agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                    scans(agent, {scan(c.name, "31")}));
        const auto reported = exec(
            "SELECT id, score FROM scans WHERE hostname = $1"
            " AND scan_type = 'agent_report'",
            std::string(c.name));
        ASSERT_EQ(reported.size(), 1u) << c.name;
        const std::string expected = c.points_at ? c.points_at : reported[0][0].as<std::string>();
        // The score is always the reported scan's.
        EXPECT_EQ(one("SELECT last_probe_scan_id || ' ' || last_probe_score FROM inventory_assets "
                      "WHERE id = $1",
                      asset),
                  expected + " " + reported[0][1].as<std::string>())
            << c.name;
    }
    // A report scanning one name twice: the later scan is the newest.
    add_asset("asset-twice", "twice.scan.test");
    agent::process_agent_report(
        state_, testsupport::typed_agent(agent),
        scans(agent, {scan("twice.scan.test", "32"), scan("Twice.scan.test", "33")}));
    EXPECT_EQ(one("SELECT count(*) FROM scans WHERE lower(hostname) = 'twice.scan.test'"), "2");
    EXPECT_EQ(one("SELECT s.hostname FROM inventory_assets ia JOIN scans s ON s.id = "
                  "ia.last_probe_scan_id"
                  " WHERE ia.id = 'asset-twice'"),
              "Twice.scan.test");
    EXPECT_NE(served(agent).find("twice.scan.test"), std::string::npos);
}

TEST_F(ReportBatchTest, ScansTogetherLeaveWhatScansOneByOneLeave) {
    const auto agent = add_agent("web1");
    const auto other = add_agent("web2");
    // The same report on two sets of names: once as the batch writes it
    // phase by phase, once scan by scan (a refused scan of another name
    // makes the report run again one statement at a time).
    const auto run = [&](const std::string& p, std::vector<ws::ScanResult> extra = {}) {
        const auto n = [&](const char* name) { return p + name + ".scan.test"; };
        add_asset("asset-" + p, n("fresh"));
        exec(
            "INSERT INTO hostname_records (id, hostname, first_seen_via) VALUES ($1, $2, "
            "'disk_san')",
            "rec-" + p, n("known"));
        exec(
            "INSERT INTO hostname_records (id, hostname, first_seen_via) VALUES ($1, $2, "
            "'disk_san')",
            "dec-" + p, n("declared"));
        // Another agent declares this name on another port only.
        exec(
            "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ($1::uuid, $2, "
            "8443)",
            other, n("declared"));
        auto known = scan(n("known"), p + "1");
        known.port = 8443;
        auto uncovered = scan(n("uncovered"), p + "2");
        uncovered.port = 8443;
        uncovered.certificate->subject = "elsewhere.test";
        uncovered.certificate->sans = {"elsewhere.test"};
        auto bare = scan(n("bare"), p + "3");
        bare.certificate.reset();
        std::vector<ws::ScanResult> list{scan(n("fresh"), p + "0"), known, uncovered, bare,
                                         scan(n("declared"), p + "4")};
        list.insert(list.end(), extra.begin(), extra.end());
        agent::process_agent_report(state_, testsupport::typed_agent(agent), scans(agent, list));
        // Everything the scans left, names without the set's prefix.
        return one(
            "SELECT string_agg(v, ' | ' ORDER BY v) FROM ("
            " SELECT 'rec ' || substr(hostname, length($1) + 1) || ' ' || first_seen_via || ' ' || "
            "proof_state"
            "   || ' ' || public_endpoints::text || ' ' || (last_served_observed_at IS NOT NULL) "
            "AS v"
            "   FROM hostname_records WHERE hostname LIKE $1 || '%'"
            " UNION ALL SELECT 'srv ' || substr(hostname, length($1) + 1) || ':' || port || ' ' || "
            "agent_status"
            "   FROM servings WHERE hostname LIKE $1 || '%'"
            " UNION ALL SELECT 'asset ' || last_probe_score || ' ' || (last_probe_scan_id IS NOT "
            "NULL)"
            "   || ' ' || blast_radius FROM inventory_assets WHERE id = 'asset-' || $1"
            " UNION ALL SELECT 'scan ' || substr(hostname, length($1) + 1) || ':' || port FROM "
            "scans"
            "   WHERE hostname LIKE $1 || '%'"
            " UNION ALL SELECT 'seen ' || count(*) FROM certificate_observations o"
            "   JOIN cert_identities i USING (identity_key) WHERE i.serial LIKE $1 || '%') AS t",
            p);
    };
    const auto together = run("t");
    exec(
        "CREATE FUNCTION refuse_bad_scan() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.hostname = 'refused.test' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END "
        "$$");
    exec(
        "CREATE TRIGGER refuse_bad_scan BEFORE INSERT ON scans"
        " FOR EACH ROW EXECUTE FUNCTION refuse_bad_scan()");
    testsupport::LogCapture logs;
    EXPECT_EQ(together, run("o", {scan("refused.test", "x9")}));
    EXPECT_NE(logs.text().find("report written one at a time after a failed batch"),
              std::string::npos);
    // And what that is, in short: proofs latched where the served
    // certificate covers a name, ports appended, nothing minted where
    // another agent declared the name.
    EXPECT_NE(together.find("rec known.scan.test disk_san served_observed {443,8443} true"),
              std::string::npos)
        << together;
    EXPECT_NE(together.find("rec fresh.scan.test scan served_observed {443} true"),
              std::string::npos);
    EXPECT_NE(together.find("rec uncovered.scan.test scan candidate {443,8443} false"),
              std::string::npos);
    EXPECT_NE(together.find("rec declared.scan.test disk_san served_observed {443} true"),
              std::string::npos);
    EXPECT_EQ(together.find("srv declared"), std::string::npos);
    EXPECT_NE(together.find("asset 75 true confirmed"), std::string::npos);
}

TEST_F(ReportBatchTest, AScoreUnderAWatchedThresholdQueuesItsWebhook) {
    const auto agent = add_agent("web1");
    // (entry enabled, its threshold, deliveries queued by a scan scored under 90)
    const struct {
        int enabled, threshold;
        const char* queued;
    } cases[] = {{1, 90, "1"}, {0, 90, "0"}, {1, 10, "0"}};
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "w" + std::to_string(++i) + ".scan.test";
        exec("DELETE FROM watchlist");
        exec("DELETE FROM webhook_deliveries");
        exec(
            "INSERT INTO watchlist (id, target_id, score_threshold, webhook_url, enabled)"
            " VALUES ('w', $1, $2, 'https://hooks.example.test/x', $3)",
            db::scans::synthetic_target_id(name, 443), c.threshold, c.enabled);
        agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                    scans(agent, {scan(name, "5" + std::to_string(i))}));
        ASSERT_LT(std::stoi(one("SELECT score FROM scans WHERE hostname = $1", name)), 90);
        EXPECT_EQ(one("SELECT count(*) FROM webhook_deliveries WHERE event_type = "
                      "'score_below_threshold'"),
                  c.queued)
            << c.enabled << " " << c.threshold;
        // The scan's other writes stand whichever way it went.
        EXPECT_NE(served(agent).find(name), std::string::npos);
    }
}

// The same score reported again queues nothing more; a score that differs
// from the endpoint's previous one is news again.
TEST_F(ReportBatchTest, ARepeatedScoreQueuesItsWebhookOnce) {
    const auto agent = add_agent("web1");
    const std::string name = "again.scan.test";
    exec(
        "INSERT INTO watchlist (id, target_id, score_threshold, webhook_url, enabled)"
        " VALUES ('w', $1, 100, 'https://hooks.example.test/x', 1)",
        db::scans::synthetic_target_id(name, 443));
    const auto report = [&] {
        agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                    scans(agent, {scan(name, "81")}));
    };
    const auto queued = [&] {
        return one(
            "SELECT count(*) FROM webhook_deliveries WHERE event_type = 'score_below_threshold'");
    };
    for (int i = 0; i < 3; ++i) report();
    EXPECT_EQ(queued(), "1");
    exec(
        "UPDATE scans SET score = score - 1 WHERE id = (SELECT id FROM scans WHERE hostname = $1"
        " ORDER BY scanned_at DESC, id DESC LIMIT 1)",
        name);
    report();
    EXPECT_EQ(queued(), "2");
}

// An entry on a hostname record scores the port the name's servings gave
// before the scan: the scan's own serving comes after the watchlist, also
// when the report's scans are written together.
TEST_F(ReportBatchTest, AnEntryOnARecordScoresThePortServedBeforeTheScan) {
    const auto agent = add_agent("web1");
    const auto other = add_agent("web2");
    // (port another agent serves the name on, deliveries queued by a scan of port 443)
    const struct {
        int served_port;
        const char* queued;
    } cases[] = {{443, "1"}, {8443, "0"}};
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "rw" + std::to_string(++i) + ".scan.test";
        const std::string record = "rec-rw" + std::to_string(i);
        exec("DELETE FROM watchlist");
        exec("DELETE FROM webhook_deliveries");
        exec(
            "INSERT INTO hostname_records (id, hostname, first_seen_via) VALUES ($1, $2, "
            "'disk_san')",
            record, name);
        exec(
            "INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at,"
            " created_at, updated_at) VALUES ($1, $2, $3, $4::uuid, 'healthy', canonical_now(),"
            " canonical_now(), canonical_now())",
            "srv-rw" + std::to_string(i), name, c.served_port, other);
        exec(
            "INSERT INTO watchlist (id, target_id, score_threshold, webhook_url, enabled)"
            " VALUES ('w', $1, 100, 'https://hooks.example.test/x', 1)",
            record);
        agent::process_agent_report(
            state_, testsupport::typed_agent(agent),
            scans(agent, {scan(name, "6" + std::to_string(i)),
                          scan("plain.scan.test", "7" + std::to_string(i))}));
        EXPECT_EQ(one("SELECT count(*) FROM webhook_deliveries WHERE event_type = "
                      "'score_below_threshold'"),
                  c.queued)
            << c.served_port;
        EXPECT_NE(served(agent).find(name), std::string::npos);
    }
}

TEST_F(ReportBatchTest, ConcurrentScanReportsQueueInsteadOfFailing) {
    const auto a = add_agent("web1");
    const auto b = add_agent("web2");
    // Both agents scan the same names, each report in another order, and are
    // served the same certificate on each name.
    auto list = [](int shift) {
        std::vector<ws::ScanResult> v;
        for (int i = 0; i < 5; ++i) {
            const int k = (i + shift) % 5;
            v.push_back(scan("s" + std::to_string(k) + ".scan.test", "4" + std::to_string(k)));
        }
        return v;
    };
    testsupport::LogCapture logs;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const auto& agent = t % 2 ? b : a;
            agent::process_agent_report(state_, testsupport::typed_agent(agent),
                                        scans(agent, list(t)));
        });
    for (auto& t : threads) t.join();

    // Not one batch fell back to single statements (a deadlock would have).
    EXPECT_EQ(logs.text().find("written one at a time"), std::string::npos);
    EXPECT_EQ(one("SELECT count(*) FROM scans"), "40");
    EXPECT_EQ(one("SELECT count(*) FROM cert_identities"), "5");
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records WHERE hostname LIKE '%.scan.test'"), "5");
    for (const auto& agent : {a, b})
        EXPECT_EQ(one("SELECT count(*) FROM servings WHERE agent_id = $1::uuid", agent), "5");
}

// A report's scans and certificates share one transaction: a refused scan
// costs only its own row, not the certificates on disk written with it.
TEST_F(ReportBatchTest, ABadScanCostsNothingOnDisk) {
    const auto agent = add_agent("web1");
    exec(
        "CREATE FUNCTION refuse_bad_scan() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.hostname = 'bad.scan.test' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; "
        "END $$");
    exec(
        "CREATE TRIGGER refuse_bad_scan BEFORE INSERT ON scans"
        " FOR EACH ROW EXECUTE FUNCTION refuse_bad_scan()");
    auto r = report(agent, {cert("01", "/etc/app/a.pem", "a.batch.test"),
                            cert("02", "/etc/app/b.pem", "b.batch.test")});
    r.scan_results =
        std::vector<ws::ScanResult>{scan("ok.scan.test", "31"), scan("bad.scan.test", "32")};
    testsupport::LogCapture logs;
    agent::process_agent_report(state_, testsupport::typed_agent(agent), r);

    EXPECT_NE(logs.text().find("report written one at a time after a failed batch"),
              std::string::npos);
    EXPECT_EQ(one("SELECT string_agg(hostname, ',' ORDER BY hostname) FROM scans"), "ok.scan.test");
    EXPECT_EQ(held(agent), "01@/etc/app/a.pem,02@/etc/app/b.pem");
    EXPECT_EQ(served(agent), "a.batch.test,b.batch.test,bad.scan.test,ok.scan.test");
}

// Reports that scan the names other agents hold on disk take all their
// locks at once: they queue, none falls back to single statements.
TEST_F(ReportBatchTest, ConcurrentMixedReportsQueueInsteadOfFailing) {
    const auto a = add_agent("web1");
    const auto b = add_agent("web2");
    auto mixed = [&](const std::string& agent, int shift) {
        const bool first = agent == a;
        std::vector<wr::LocalCert> certs;
        std::vector<ws::ScanResult> list;
        for (int i = 0; i < 4; ++i) {
            const auto k = std::to_string((i + shift) % 4);
            // a holds the d-names and scans the s-names; b the other way round.
            const std::string held = (first ? "d" : "s") + k + ".mixed.test";
            const std::string seen = (first ? "s" : "d") + k + ".mixed.test";
            certs.push_back(cert((first ? "1" : "2") + k, "/etc/app/" + k + ".pem", held));
            list.push_back(scan(seen, "4" + k));
        }
        auto r = report(agent, std::move(certs));
        r.scan_results = std::move(list);
        return r;
    };
    testsupport::LogCapture logs;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const auto& agent = t % 2 ? b : a;
            agent::process_agent_report(state_, testsupport::typed_agent(agent), mixed(agent, t));
        });
    for (auto& t : threads) t.join();

    EXPECT_EQ(logs.text().find("written one at a time"), std::string::npos);
    EXPECT_EQ(one("SELECT count(*) FROM scans"), "32");
    EXPECT_EQ(one("SELECT count(*) FROM hostname_records WHERE hostname LIKE '%.mixed.test'"), "8");
    for (const auto& agent : {a, b}) {
        EXPECT_EQ(one("SELECT count(*) FROM servings WHERE agent_id = $1::uuid", agent), "8");
        EXPECT_EQ(one("SELECT count(*) FROM certificate_observations WHERE vesko_id = $1"
                      " AND source = 'agent_discovery' AND cert_file_path IS NOT NULL",
                      agent),
                  "4");
    }
}

}  // namespace

// An agent speaks only for itself: declaring a port of a name another agent
// serves leaves that serving; the declaration reserves the name against
// other agents' new observations only while the declaring agent is active.
TEST_F(ReportBatchTest, AnAgentsDeclarationsRetractOnlyItsOwnServings) {
    const auto web2 = add_agent("web2");
    const auto web3 = add_agent("web3");
    const auto ports = [&](const std::string& agent) {
        return one(
            "SELECT string_agg(hostname || ':' || port, ',' ORDER BY port) FROM servings"
            " WHERE agent_id = $1::uuid",
            agent);
    };
    agent::process_agent_report(state_, testsupport::typed_agent(web3),
                                scans(web3, {scan("solo.example.test", "91")}));
    ASSERT_EQ(ports(web3), "solo.example.test:443");
    grant_name("solo.example.test", web3);  // the operator's choice

    wr::AgentReport declaring;
    declaring.agent_id = web2;
    declaring.hostname = "web2.batch.test";
    declaring.declared_targets = std::vector<std::string>{"solo.example.test:9443"};
    agent::process_agent_report(state_, testsupport::typed_agent(web2), declaring);
    EXPECT_EQ(ports(web3), "solo.example.test:443");

    // web2's declaration reserves the name from newcomers, not from web3,
    // which holds it and keeps recording its own ports.
    const auto web4 = add_agent("web4");
    auto other_port = scan("solo.example.test", "92");
    other_port.port = 8443;
    agent::process_agent_report(state_, testsupport::typed_agent(web4), scans(web4, {other_port}));
    EXPECT_EQ(ports(web4), "<none>");
    agent::process_agent_report(state_, testsupport::typed_agent(web3), scans(web3, {other_port}));
    EXPECT_EQ(ports(web3), "solo.example.test:443,solo.example.test:8443");
    EXPECT_EQ(one("SELECT public_endpoints::text FROM hostname_records"
                  " WHERE hostname = 'solo.example.test'"),
              "{443,8443}");
}

// Another agent's scan of a name the holder serves adds no port to it; the
// holder's own new port is recorded in order.
TEST_F(ReportBatchTest, AnotherAgentsScanAddsNoPortToTheHoldersName) {
    const auto web1 = add_agent("web1");
    const auto web2 = add_agent("web2");
    const auto endpoints = [&] {
        return one(
            "SELECT public_endpoints::text FROM hostname_records"
            " WHERE hostname = 'held.example.test'");
    };
    auto main_port = scan("held.example.test", "a1");
    main_port.port = 8443;
    agent::process_agent_report(state_, testsupport::typed_agent(web1), scans(web1, {main_port}));
    ASSERT_EQ(endpoints(), "{443,8443}");
    grant_name("held.example.test", web1);  // the operator's choice
    auto ssh = scan("held.example.test", "a2");
    ssh.port = 22;
    agent::process_agent_report(state_, testsupport::typed_agent(web2), scans(web2, {ssh}));
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE hostname = 'held.example.test'"), "2");
    EXPECT_EQ(endpoints(), "{443,8443}");
    auto low = scan("held.example.test", "a3");
    low.port = 80;
    agent::process_agent_report(state_, testsupport::typed_agent(web1), scans(web1, {low}));
    EXPECT_EQ(endpoints(), "{80,443,8443}");
}
