#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "core/logging.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/manage_estate.hpp"
#include "db/inventory/manage_rows.hpp"
#include "db/inventory/servings.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "fixture.hpp"
#include "vesko/v1.hpp"

namespace c = db::certificates;
namespace hr = db::hostname_records;
namespace inv = db::inventory;

namespace {

class ManageRows : public invtest::StoreTest {
  protected:
    void cert(const std::string& fp, const std::string& subject, const std::string& sans,
              const std::string& not_after, const std::optional<std::string>& vesko = {}) {
        c::Sighting s;
        s.fingerprint = "sha256:" + fp;
        s.serial = fp;
        s.subject = subject;
        s.issuer = "CN=CA";
        s.not_before = "2025-01-01T00:00:00+00:00";
        s.not_after = not_after;
        s.sans = sans;
        s.source = "agent_discovery";
        s.vesko_id = vesko;
        s.cert_file_path = "/etc/ssl/" + fp + ".pem";
        c::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    }
    // A proven name whose newest external scan served `fp` with `score`.
    void served(const std::string& host, const std::string& fp, int score,
                const std::string& at = "2026-01-02T00:00:00.000000+00:00") {
        hr::ensure(pool(), host, "scan");
        exec("UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname = $1",
             host);
        add_scan(host, 443, fp, at, std::nullopt, "external", score);
    }
    void renewal(const std::string& host, const std::string& status, const std::string& started,
                 const std::optional<std::string>& detail = {},
                 const std::optional<std::string>& error = {}) {
        exec(
            "INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port,"
            " status_detail, error_message) VALUES ($1::uuid, '', 'acme', $2, $3, $4, 443, $5, $6)",
            db::store_support::new_uuid(), status, started, host, detail, error);
    }
};

}  // namespace

// At estate sizes the planner picks parallel plans for the row read. Forcing
// one on a small estate shows whether every function the read calls may run
// in a parallel worker (one that opens a subtransaction may not).
TEST_F(ManageRows, ReadsUnderAParallelPlan) {
    auto a = add_agent("vesko-a");
    db::servings::upsert_from_scan(pool(), "app.example.com", 443, a, "2026-01-01T00:00:00+00:00");
    cert("aa", "app.example.com", R"(["app.example.com"])", "2099-01-01T00:00:00+00:00", a);
    add_scan("app.example.com", 443, "aa", "2026-01-01T00:00:00.000000+00:00");
    add_scan("app.example.com", 443, std::nullopt, "2025-12-31T00:00:00.000000+00:00");
    exec("UPDATE scans SET cert_info = 'not json' WHERE cert_info IS NULL");

    const auto forced = db::Pool::connect(
        url() +
            "?options=-c%20force_parallel_mode%3Don%20-c%20parallel_setup_cost%3D0"
            "%20-c%20parallel_tuple_cost%3D0",
        2);
    const auto rows = inv::list_manage_service_rows(*forced, std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].served_fingerprint, "sha256:aa");
    auto again = inv::list_manage_service_rows(*forced, std::nullopt, std::nullopt);
    inv::apply_group_renewal_state(*forced, again);
    ASSERT_EQ(again.size(), 1u);
}

TEST_F(ManageRows, SmallEstate) {
    auto a = add_agent("vesko-a");
    db::servings::upsert_from_scan(pool(), "app.example.com", 443, a, "2026-01-01T00:00:00+00:00");
    auto bare = hr::ensure(pool(), "bare.example.com", "scan");
    exec("UPDATE hostname_records SET public_endpoints = '{}' WHERE id = $1", bare.id);
    auto auto_rec = hr::ensure(pool(), "zz.example.com", "scan");
    hr::set_autopilot(pool(), auto_rec.id, true);
    cert("aa", "*.example.com", R"(["*.example.com","app.example.com"])",
         "2099-01-01T00:00:00+00:00", a);
    add_scan("app.example.com", 443, "aa", "2026-01-01T00:00:00.000000+00:00");

    auto rows = inv::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 3u);
    // Unmanaged first, autopilot last, then by name.
    EXPECT_EQ(rows[0].hostname, "app.example.com");
    EXPECT_EQ(rows[1].hostname, "bare.example.com");
    EXPECT_EQ(rows[2].hostname, "zz.example.com");
    EXPECT_TRUE(rows[2].autopilot_enabled);

    const auto& app = rows[0];
    EXPECT_EQ(app.agent_status, "healthy");
    EXPECT_TRUE(app.vesko_enrolled);
    EXPECT_EQ(app.vesko_name, "vesko-a");
    EXPECT_EQ(app.serving_veskos, (std::vector<std::string>{"vesko-a"}));
    EXPECT_EQ(app.proof_state, "candidate");
    EXPECT_EQ(app.cert_source, "san_match");
    EXPECT_EQ(app.serving_divergence, "agree");
    EXPECT_EQ(app.served_fingerprint, "sha256:aa");

    const auto& b = rows[1];
    EXPECT_EQ(b.port, 443);
    EXPECT_EQ(b.agent_status, "no_vesko");
    EXPECT_FALSE(b.vesko_enrolled);
    EXPECT_FALSE(b.vesko_name);
    EXPECT_EQ(b.proof_state, "stale");
    EXPECT_EQ(b.serving_divergence, "unknown");
    EXPECT_FALSE(b.has_recent_install);

    // Search is literal and limited; a name list picks rows.
    EXPECT_EQ(inv::list_manage_service_rows(pool(), std::string("bare"), std::nullopt).size(), 1u);
    EXPECT_TRUE(inv::list_manage_service_rows(pool(), std::string("%"), std::nullopt).empty());
    EXPECT_EQ(inv::list_manage_service_rows(pool(), std::string(""), 1).size(), 1u);
    EXPECT_EQ(inv::build_manage_service_rows_sql({inv::ManageFilter::Kind::search, "x", {}}, true)
                      .sql.find("LIMIT $2") != std::string::npos,
              true);
    EXPECT_TRUE(inv::list_manage_service_rows_for_hostnames(pool(), {}).empty());
    EXPECT_EQ(inv::list_manage_service_rows_for_hostnames(pool(), {" APP.example.com "}).size(),
              1u);
}

TEST_F(ManageRows, GroupRenewalState) {
    auto a = add_agent("vesko-a");
    for (auto h : {"a.example.com", "b.example.com", "solo.example.com"})
        hr::ensure(pool(), h, "scan");
    cert("ab", "a.example.com", R"(["a.example.com","b.example.com"])", "2099-01-01T00:00:00+00:00",
         a);
    renewal("a.example.com", "action_needed", "2026-01-01T00:00:00+00:00", "dns_pending", "first");
    renewal("b.example.com", "failed", "2026-01-02T00:00:00+00:00", std::nullopt, std::nullopt);

    auto rows = inv::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
    inv::apply_group_renewal_state(pool(), rows);
    ASSERT_EQ(rows.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(rows[i].group_renewal_status, "failed") << rows[i].hostname;
        EXPECT_FALSE(rows[i].group_action_needed);
        EXPECT_FALSE(rows[i].group_status_detail);
        EXPECT_EQ(rows[i].group_error_message, "first");
        EXPECT_EQ(rows[i].cohort_failed, 1);
    }
    EXPECT_FALSE(rows[2].group_renewal_status);
    EXPECT_EQ(rows[2].cohort_failed, 0);

    std::vector<inv::ManageServiceRow> none;
    inv::apply_group_renewal_state(pool(), none);
}

// A renewal recorded by its target alone counts for a group when that
// target was scanned on a public port of a member, however long the port's
// scan history; both ways of reading the members' targets agree.
TEST_F(ManageRows, GroupRenewalStateOfTargetsScannedOnTheMembersPorts) {
    auto a = add_agent("vesko-a");
    for (auto h : {"a.example.com", "b.example.com", "solo.example.com"})
        hr::ensure(pool(), h, "scan");
    exec("UPDATE hostname_records SET public_endpoints = '{443}'");
    cert("ab", "a.example.com", R"(["a.example.com","b.example.com"])", "2099-01-01T00:00:00+00:00",
         a);
    const auto scan = [&](const std::string& host, int port, const std::string& target,
                          const std::string& at) {
        exec(
            "INSERT INTO scans (id, target_id, scan_type, scanned_at, hostname, port, vantage)"
            " VALUES ($1, $2, 'network_probe', $3, $4, $5, 'external')",
            db::store_support::new_uuid(), target, at, host, port);
    };
    // Two targets scanned on a's port, one again and again.
    scan("a.example.com", 443, "ta-old", "2026-01-01T00:00:00+00:00");
    for (int d = 10; d < 20; ++d)
        scan("a.example.com", 443, "ta", "2026-01-" + std::to_string(d) + "T00:00:00+00:00");
    scan("b.example.com", 9999, "tb-private", "2026-01-05T00:00:00+00:00");
    scan("solo.example.com", 443, "ts", "2026-01-05T00:00:00+00:00");
    const auto by_target = [&](const std::string& target, const std::string& status,
                               const std::string& started) {
        exec(
            "INSERT INTO renewals (id, target_id, method, status, started_at) VALUES"
            " ($1::uuid, $2, 'acme', $3, $4)",
            db::store_support::new_uuid(), target, status, started);
    };
    by_target("ta-old", "failed", "2026-01-03T00:00:00+00:00");
    by_target("tb-private", "action_needed", "2026-01-04T00:00:00+00:00");
    by_target("ts", "installed", "2026-01-02T00:00:00+00:00");

    const auto index = c::RenewalGroupIndex::load(pool());
    auto many = inv::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
    auto few = many;
    inv::apply_group_renewal_state(pool(), many, index, false);
    inv::apply_group_renewal_state(pool(), few, index, true);
    ASSERT_EQ(many.size(), 3u);
    std::map<std::string, std::optional<std::string>> status;
    for (std::size_t i = 0; i < many.size(); ++i) {
        SCOPED_TRACE(many[i].hostname);
        status[many[i].hostname] = many[i].group_renewal_status;
        EXPECT_EQ(few[i].group_renewal_status, many[i].group_renewal_status);
        EXPECT_EQ(few[i].group_renewal_started_at, many[i].group_renewal_started_at);
        EXPECT_EQ(few[i].cohort_failed, many[i].cohort_failed);
        EXPECT_EQ(few[i].cohort_closed, many[i].cohort_closed);
        EXPECT_EQ(few[i].group_action_needed, many[i].group_action_needed);
    }
    EXPECT_EQ(status["a.example.com"], "failed");
    EXPECT_EQ(status["b.example.com"], "failed");
    EXPECT_EQ(status["solo.example.com"], "installed");
}

TEST_F(ManageRows, GroupAnchors) {
    auto idx = c::RenewalGroupIndex();
    auto add = [&](const std::string& key, std::vector<std::string> names, int year,
                   bool valid = true) {
        c::AnchorCert a;
        a.identity_key = key;
        a.names = std::move(names);
        a.fingerprint_sha256 = "sha256:" + key;
        a.not_after = std::chrono::sys_days(std::chrono::year(year) / 1 / 1);
        a.valid = valid;
        idx.anchors.push_back(a);
    };
    add("wild", {"*.example.com"}, 2030);
    add("app", {"app.example.com"}, 2029);
    add("wide", {"*.example.com", "api.example.com"}, 2031);
    idx.tracked_hostnames = {"app.example.com", "api.example.com", "web.example.com", "other.org"};
    idx.build_lookups();

    struct Case {
        std::string host;
        std::optional<std::string> anchor;
    };
    const Case cases[] = {
        {"app.example.com", "wide"},  // latest expiry among covering certificates
        {"web.example.com", "wide"},
        {"a.b.example.com", std::nullopt},
        {"other.org", std::nullopt},
    };
    for (const auto& tc : cases) {
        auto b = idx.best_cert_for(tc.host);
        EXPECT_EQ(b ? std::optional(idx.anchors[*b].identity_key) : std::nullopt, tc.anchor)
            << tc.host;
    }
    // Served evidence wins over expiry; an own-name renewal needs the exact name.
    idx.served_fingerprints["app.example.com"] = "sha256:app";
    EXPECT_EQ(idx.anchors[*idx.best_cert_for("app.example.com")].identity_key, "app");
    idx.own_name_renewals.insert("web.example.com");
    EXPECT_FALSE(idx.best_cert_for("web.example.com"));

    EXPECT_EQ(idx.group_for(" Other.ORG "), (std::vector<std::string>{"other.org"}));
    EXPECT_EQ(idx.group_for("api.example.com"), (std::vector<std::string>{"api.example.com"}));
    EXPECT_TRUE(idx.same_lineage(0, 2));
    EXPECT_FALSE(idx.same_lineage(0, 1));
}

TEST_F(ManageRows, IndexLoadExpiryAndServedEvidence) {
    hr::ensure(pool(), "app.example.com", "scan");
    cert("old", "app.example.com", R"(["app.example.com"])", "2020-01-01T00:00:00+00:00");
    cert("new", "app.example.com", R"(["app.example.com"])", "2099-01-01T00:00:00+00:00");
    add_scan("app.example.com", 8443, "old",
             "2026-01-01T00:00:00.000000+00:00");  // not a public port
    auto plain = c::RenewalGroupIndex::load(pool());
    ASSERT_EQ(plain.anchors.size(), 1u);
    EXPECT_EQ(plain.anchors[0].identity_key, "sha256:new");
    EXPECT_TRUE(plain.served_fingerprints.empty());
    auto aware = c::RenewalGroupIndex::load_with_evidence(pool());
    EXPECT_EQ(aware.anchors.size(), 2u);
    auto at = std::chrono::sys_days(std::chrono::year(2099) / 1 / 1);
    EXPECT_TRUE(c::RenewalGroupIndex::load_inner(pool(), false, at).anchors.empty());
}

TEST_F(ManageRows, WildcardRecordsProofAndScore) {
    auto a = add_agent("vesko-a");
    auto live_scan = [&](const std::string& host) {  // an active agent saw the name just now
        exec(
            "INSERT INTO scans (id, target_id, agent_id, scan_type, scanned_at, hostname, port,"
            " vantage) VALUES ($1, 't', $2::uuid, 'agent_report', canonical_now(), $3, 443,"
            " 'internal')",
            db::store_support::new_uuid(), a, host);
    };
    for (auto w : {"*.example.com", "*.example.org", "*.example.net"})
        hr::ensure(pool(), w, "scan");
    cert("wcom", "*.example.com", R"(["*.example.com"])", "2099-01-01T00:00:00+00:00", a);
    cert("worg", "*.example.org", R"(["*.example.org"])", "2099-01-01T00:00:00+00:00", a);
    cert("wnet", "*.example.net", R"(["*.example.net"])", "2099-01-01T00:00:00+00:00", a);
    cert("own", "other.example.com", R"(["other.example.com"])", "2099-01-01T00:00:00+00:00", a);

    // One label below proves; scores count at any depth, latest per name only,
    // and only where the wildcard certificate was served.
    served("app.example.com", "wcom", 70);
    add_scan("app.example.com", 443, "wcom", "2026-01-01T00:00:00.000000+00:00", std::nullopt,
             "external", 5);
    served("a.b.example.com", "wcom", 50);
    served("other.example.com", "own", 10);
    live_scan("*.example.com");
    // Proven the same way, but nothing live saw the wildcard.
    served("www.example.org", "worg", 60);
    // Only a name two labels below serves the wildcard: no proof.
    served("x.y.example.net", "wnet", 40);
    live_scan("*.example.net");

    struct Case {
        std::string host, proof;
        std::optional<std::int32_t> score;
    };
    const Case cases[] = {
        {"*.example.com", "served_observed", 50},
        {"*.example.org", "stale", 60},
        {"*.example.net", "candidate", 40},
    };
    auto rows = inv::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
    for (const auto& tc : cases) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const auto& r) { return r.hostname == tc.host; });
        ASSERT_NE(it, rows.end()) << tc.host;
        EXPECT_EQ(it->proof_state, tc.proof) << tc.host;
        EXPECT_EQ(it->last_probe_score, tc.score) << tc.host;
    }
}

// The Manage row's verdict and the fleet view's come from two statements that
// must pick the same installed certificate. A wildcard certificate naming the
// host is believed installed whoever holds it; any other needs its holder to
// serve the host.
TEST_F(ManageRows, InstalledVerdictMatchesFleetView) {
    auto a = add_agent("vesko-a");  // serves every host below
    auto b = add_agent("vesko-b");  // serves none of them
    const std::string future = "2099-01-01T00:00:00+00:00";
    const std::string later_scan = "2099-01-01T00:00:00.000000+00:00";

    struct Case {
        std::string host, served_fp, cert_fp, subject, sans, holder, verdict;
    };
    const Case cases[] = {
        // Wildcard subject, host in the SANs, held elsewhere.
        {"a.one.test", "11", "11", "*.one.test", R"(["*.one.test","a.one.test"])", b, "agree"},
        {"c.four.test", "44", "45", "*.four.test", R"(["*.four.test","c.four.test"])", b,
         "diverged"},
        // Wildcard record named by the wildcard subject, held elsewhere.
        {"*.two.test", "22", "22", "*.two.test", R"(["*.two.test"])", b, "agree"},
        // A plain subject held elsewhere is not installed here.
        {"b.three.test", "33", "33", "b.three.test", R"(["b.three.test"])", b, "unknown"},
        {"b.seven.test", "77", "77", "seven.test", R"(["seven.test","b.seven.test"])", b,
         "unknown"},
        // Held by the serving Vesko: direct name, and the one-label wildcard rule.
        {"e.eight.test", "88", "88", "e.eight.test", R"(["e.eight.test"])", a, "agree"},
        {"d.six.test", "66", "66", "*.six.test", R"(["*.six.test"])", a, "agree"},
        // Two labels below the wildcard is never covered.
        {"x.y.five.test", "55", "55", "*.five.test", R"(["*.five.test"])", a, "unknown"},
    };
    for (const auto& tc : cases) {
        db::servings::upsert_from_scan(pool(), tc.host, 443, a, "2026-01-01T00:00:00+00:00");
        cert(tc.cert_fp, tc.subject, tc.sans, future, tc.holder);
        add_scan(tc.host, 443, tc.served_fp, later_scan);
    }

    auto rows = inv::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
    for (const auto& tc : cases) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const auto& r) { return r.hostname == tc.host; });
        ASSERT_NE(it, rows.end()) << tc.host;
        auto rec = hr::get_by_hostname(pool(), tc.host);
        ASSERT_TRUE(rec) << tc.host;
        auto fleet = inv::fleet_asset_row_from_hostname_record(pool(), *rec);
        EXPECT_EQ(fleet.serving_divergence, tc.verdict) << tc.host;
        EXPECT_EQ(it->serving_divergence, fleet.serving_divergence) << tc.host;
    }
}

// The store's events go through the structured logger under its own target,
// so KORVANE_LOG=debug shows them in the one line format.
TEST_F(ManageRows, StoreEventsReachTheStructuredLoggerAtDebug) {
    for (const char* filter : {"debug", "info"}) {
        std::ostringstream out;
        auto previous = logging::install(std::make_shared<logging::Subscriber>(
            logging::Filter::parse(filter), std::make_shared<spdlog::sinks::ostream_sink_mt>(out)));
        db::inventory::list_manage_service_rows(pool(), std::nullopt, 10);
        logging::install(previous);
        const bool shown = out.str().find(
                               "DEBUG korvane_ostrel::db: manage service rows read "
                               "latency_ms=") != std::string::npos;
        EXPECT_EQ(shown, std::string(filter) == "debug") << out.str();
        if (shown) {
            EXPECT_NE(out.str().find("returned_rows=0"), std::string::npos) << out.str();
        }
    }
}

// The row keeps what the vantage comparison is computed from, and shows the
// reason of the newest failed command instead of its stored result text.
TEST_F(ManageRows, VantageInputsAndTheLastCommandFailureReason) {
    auto a = add_agent("vesko-v");
    db::servings::upsert_from_scan(pool(), "v.example.com", 443, a, "2026-01-01T00:00:00+00:00");
    add_scan("v.example.com", 443, "e1", "2026-01-02T00:00:00.000000+00:00", {}, "external");
    add_scan("v.example.com", 443, "i1", "2026-01-01T00:00:00.000000+00:00", a, "internal");
    const auto failed = [&](const std::string& created, const std::string& result) {
        exec(
            "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
            " created_at, expires_at, result) VALUES ($1::uuid, $2::uuid, 'renew', '{}', 'h',"
            " 'failed', $3, $3, $4)",
            db::store_support::new_uuid(), a, created, result);
    };
    const auto row = [&] {
        auto rows = inv::list_manage_service_rows_for_hostnames(pool(), {"v.example.com"});
        EXPECT_EQ(rows.size(), 1u);
        return rows.at(0);
    };

    namespace wv = wire::vesko::v1;
    wv::RolledBack rb;
    rb.validation_error = "served certificate did not change";
    failed("2026-01-03T00:00:00.000000+00:00", wv::write(wv::CommandResult{rb}));
    auto r = row();
    EXPECT_EQ(r.last_command_error, "served certificate did not change");
    const auto& v = r.vantage_inputs;
    EXPECT_NE(v.external_cert_info.value_or("").find("\"e1\""), std::string::npos);
    EXPECT_EQ(v.external_scanned_at, "2026-01-02T00:00:00.000000+00:00");
    ASSERT_EQ(v.internal_cert_set.size(), 1u);
    EXPECT_NE(v.internal_cert_set[0].find("i1"), std::string::npos) << v.internal_cert_set[0];

    // A rolled-back result without a message, and a plain message, show as stored.
    rb.validation_error.clear();
    const auto empty = wv::write(wv::CommandResult{rb});
    failed("2026-01-04T00:00:00.000000+00:00", empty);
    EXPECT_EQ(row().last_command_error, empty);
    failed("2026-01-05T00:00:00.000000+00:00", "agent could not write /etc/ssl: disk full");
    EXPECT_EQ(row().last_command_error, "agent could not write /etc/ssl: disk full");
}

// Facts the row takes from neighbouring tables: the parent wildcard's
// delivery mode and profile, the score chain, declarations, own renewals and
// the serving Vesko's newest failed command. A filter on names, or a search,
// gives each row the same facts as the whole list.
TEST_F(ManageRows, FactsFromNeighbouringTablesUnderEveryFilter) {
    const auto decl = add_agent("vesko-decl");    // declares targets
    const auto plain = add_agent("vesko-plain");  // declares none
    const auto profile = [&](const std::string& name, const std::string& path) {
        auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO renewal_profiles (id, name, email, issuance_path) VALUES ($1::uuid, $2,"
            " 'ops@example.com', $3)",
            id, name, path);
        return id;
    };
    const auto record = [&](const std::string& host, const std::string& fleet,
                            const Opt& policy = {}) {
        add_hostname_record(host, fleet);
        exec("UPDATE hostname_records SET renewal_policy_id = $2::uuid WHERE hostname = $1", host,
             policy);
    };
    const auto serve = [&](const std::string& host, const std::string& agent, const Opt& mode,
                           const Opt& seen = {}) {
        exec(
            "INSERT INTO servings (id, hostname, port, agent_id, delivery_mode, last_vesko_seen_at)"
            " VALUES ($1, $2, 443, $3::uuid, $4, $5)",
            db::store_support::new_uuid(), host, agent, mode, seen);
    };
    const auto declare = [&](const std::string& host, int port) {
        exec(
            "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ($1::uuid, $2,"
            " $3)",
            decl, host, port);
    };
    const auto command = [&](const std::string& status, const std::string& created,
                             const std::string& result) {
        exec(
            "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
            " created_at, expires_at, result) VALUES ($1::uuid, $2::uuid, 'renew', '{}', $1, $3,"
            " $4, $4, $5)",
            db::store_support::new_uuid(), plain, status, created, result);
    };
    const std::string t1 = "2026-01-01T00:00:00.000000+00:00";
    const std::string t2 = "2026-01-02T00:00:00.000000+00:00";

    const auto dns = profile("dns", "delegated_dns");
    const auto http = profile("http", "http_01");
    record("*.zone.test", "fleet_managed", dns);
    serve("*.zone.test", plain, std::string("agentless_push"));
    record("*.quiet.test", "fleet_unmanaged", dns);
    serve("*.quiet.test", plain, std::string("manual"));

    // Delivery and profile from the managed parent wildcard; the newest
    // external score on a public port wins over the internal one.
    record("a.zone.test", "fleet_managed");
    serve("a.zone.test", plain, std::nullopt);
    add_scan("a.zone.test", 443, "a1", t1, {}, "external", 60);
    add_scan("a.zone.test", 443, "a0", "2025-12-01T00:00:00.000000+00:00", {}, "external", 5);
    add_scan("a.zone.test", 8443, "a2", t2, {}, "external", 99);  // not a public port
    add_scan("a.zone.test", 443, "a3", t2, plain, "internal", 40);
    renewal("a.zone.test", "closed", t1);
    command("failed", t1, "agent could not write /etc/ssl: old");
    command("failed", t2, "agent could not write /etc/ssl: disk full");
    command("completed", "2026-01-03T00:00:00.000000+00:00", "ok");
    // Its own profile and delivery; only an internal score; declared and
    // freshly served on the declared port.
    record("b.zone.test", "fleet_managed", http);
    serve("b.zone.test", decl, std::string("vesko_local"), "2099-01-01T00:00:00.000000+00:00");
    declare("b.zone.test", 443);
    add_scan("b.zone.test", 443, "b1", t1, decl, "internal", 30);
    add_scan("b.zone.test", 443, "b2", t2, decl, "internal", std::nullopt);
    // An unmanaged parent lends nothing; served by a declaring agent that
    // declares it on another port only (so also unmet).
    record("c.quiet.test", "fleet_unmanaged");
    serve("c.quiet.test", decl, std::nullopt);
    declare("c.quiet.test", 8443);
    // Declared, served by no one: unmet unless a renewal is under way.
    record("d.quiet.test", "fleet_managed");
    declare("d.quiet.test", 443);
    renewal("d.quiet.test", "pending", t1);
    record("e.quiet.test", "fleet_managed");
    declare("e.quiet.test", 443);
    renewal("e.quiet.test", "closed", t1);

    struct Case {
        std::string host;
        Opt delivery, issuance;
        std::optional<std::int32_t> score;
        bool internal_only, undeclared, unmet, own_renewals;
        Opt command_error;
    };
    const Case cases[] = {
        {"a.zone.test", "agentless_push", "delegated_dns", 60, false, false, false, true,
         "agent could not write /etc/ssl: disk full"},
        {"b.zone.test", "vesko_local", "http_01", 30, true, false, false, false, {}},
        {"c.quiet.test", {}, {}, {}, false, true, true, false, {}},
        {"d.quiet.test", {}, {}, {}, false, false, false, true, {}},
        {"e.quiet.test", {}, {}, {}, false, false, true, true, {}},
        {"*.zone.test",
         "agentless_push",
         "delegated_dns",
         {},
         false,
         false,
         false,
         false,
         "agent could not write /etc/ssl: disk full"},
    };
    const auto check = [&](const std::vector<inv::ManageServiceRow>& rows, const Case& tc,
                           const std::string& how) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const auto& r) { return r.hostname == tc.host; });
        ASSERT_NE(it, rows.end()) << tc.host << " " << how;
        const auto at = tc.host + " (" + how + ")";
        EXPECT_EQ(it->delivery_mode, tc.delivery) << at;
        EXPECT_EQ(it->issuance_path, tc.issuance) << at;
        EXPECT_EQ(it->last_probe_score, tc.score) << at;
        EXPECT_EQ(it->score_is_internal_only, tc.internal_only) << at;
        EXPECT_EQ(it->serving_undeclared, tc.undeclared) << at;
        EXPECT_EQ(it->declaration_unmet, tc.unmet) << at;
        EXPECT_EQ(it->has_own_renewals, tc.own_renewals) << at;
        EXPECT_EQ(it->last_command_error, tc.command_error) << at;
    };
    const auto whole = inv::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
    EXPECT_EQ(whole.size(), 7u);
    for (const auto& tc : cases) {
        check(whole, tc, "whole list");
        check(inv::list_manage_service_rows_for_hostnames(pool(), {tc.host}), tc, "by name");
        auto searched = inv::list_manage_service_rows(pool(), tc.host.substr(1), std::nullopt);
        check(searched, tc, "searched");
    }
}

namespace {

// Every column a row read fills, as one text.
std::string row_text(const inv::ManageServiceRow& r) {
    std::ostringstream out;
    const auto opt = [&](const std::optional<std::string>& v) {
        out << (v ? "'" + *v + "'" : std::string("-")) << '|';
    };
    const auto list = [&](const std::vector<std::string>& v) {
        for (const auto& s : v) out << s << ',';
        out << '|';
    };
    out << r.id << '|' << r.hostname << '|' << r.port << '|' << r.fleet_state << '|'
        << r.proof_state << '|' << r.agent_status << '|' << r.autopilot_enabled << '|';
    opt(r.delivery_mode);
    opt(r.issuance_path);
    out << (r.last_probe_score ? std::to_string(*r.last_probe_score) : "-") << '|'
        << r.score_is_internal_only << '|';
    for (const auto* v :
         {&r.cert_not_after, &r.cert_source, &r.serving_divergence, &r.cert_fingerprint,
          &r.served_fingerprint, &r.cert_sans, &r.cert_subject, &r.vesko_name,
          &r.last_served_observed_at, &r.last_command_error, &r.renewal_policy_id,
          &r.vantage_inputs.external_cert_info, &r.vantage_inputs.external_scanned_at,
          &r.vantage_inputs.last_install_at, &r.vantage_inputs.external_arrived_at})
        opt(*v);
    list(r.serving_veskos);
    list(r.vantage_inputs.internal_cert_set);
    out << r.vesko_enrolled << r.serving_declared << r.declaration_unmet << r.serving_undeclared
        << r.excluded_from_renewal << r.has_recent_install << r.has_own_renewals;
    return out.str();
}

}  // namespace

// The kept estate reads a few hosts at a time: each one's row is the whole
// read's, for wildcards judged by the names and scans below them, and for
// SAN lists whose text holds escapes (their quoted runs are not their names,
// and the read's name tests go by the text).
TEST_F(ManageRows, TheRowsOfAFewHostsAreTheWholeReadsRows) {
    auto a = add_agent("vesko-a");
    const std::string far = "2099-01-01T00:00:00+00:00";
    for (auto w : {"*.esc.test", "*.a.esc.test", "*.named.test", "*.bare.test"})
        hr::ensure(pool(), w, "scan");
    // Named only through the text of an escaped SAN list.
    cert("wesc", "other.test", R"(["a\", \"*.esc.test"])", far, a);
    served("p.esc.test", "wesc", 70);
    // Scored at any depth, under two wildcards at once, tracked or not.
    cert("wdeep", "*.a.esc.test", R"(["*.a.esc.test", "*.esc.test"])", far, a);
    served("deep.a.esc.test", "wdeep", 35);
    add_scan("untracked.a.esc.test", 443, "wdeep", "2026-01-03T00:00:00.000000+00:00", std::nullopt,
             "external", 20);
    add_scan("Case.A.esc.test", 443, "wdeep", "2026-01-03T00:00:00.000000+00:00", std::nullopt,
             "external", 10);
    cert("wnamed", "*.named.test", R"(["*.named.test"])", far, a);
    served("x.named.test", "wnamed", 60);
    served("y.named.test", "wesc", 15);
    // A bystander's scans score nothing: not below a wildcard, and not a
    // host scanned only from inside.
    const auto by = add_agent("vesko-by");
    const auto bystander = [&](const std::string& scan) {
        exec("UPDATE scans SET bystander = true WHERE id = $1", scan);
    };
    bystander(add_scan("z.named.test", 443, "wnamed", "2026-01-04T00:00:00.000000+00:00", by,
                       "external", 5));
    hr::ensure(pool(), "inner.named.test", "scan");
    add_scan("inner.named.test", 443, "plain", "2026-01-03T00:00:00.000000+00:00", a, "internal",
             30);
    bystander(add_scan("inner.named.test", 443, "plain", "2026-01-04T00:00:00.000000+00:00", by,
                       "internal", 1));
    // No certificate names this wildcard: nothing below it counts.
    cert("plain", "q.bare.test", R"(["q.bare.test"])", far, a);
    served("q.bare.test", "plain", 50);
    // A host whose asset's last probe was from inside, and one from outside.
    for (const auto* vantage : {"internal", "external"}) {
        const auto host = std::string("probe-") + vantage + ".bare.test";
        hr::ensure(pool(), host, "scan");
        const auto scan = add_scan(host, 443, std::nullopt, "2026-01-03T00:00:00.000000+00:00",
                                   std::nullopt, vantage);
        exec(
            "INSERT INTO inventory_assets (id, asset_key, hostname, last_probe_scan_id,"
            " last_probe_score) VALUES ($1, $1, $1, $2, 44)",
            host, scan);
        exec("UPDATE hostname_records SET inventory_asset_id = $1 WHERE hostname = $1", host);
        // A newer unscored look is no probe of the asset's.
        add_scan(host, 443, std::nullopt, "2026-01-04T00:00:00.000000+00:00", std::nullopt,
                 vantage == std::string("internal") ? "external" : "internal");
    }
    // A host named by an escaped list's quoted run, and one named by an
    // element the run hides.
    served("host.esc.test", "hidden", 40);
    cert("hidden", "zzz.test", R"(["a\", \"host.esc.test"])", far, a);
    served("run.esc.test", "runs", 45);
    cert("runs", "yyy.test", R"(["\"", "run.esc.test"])", far, a);

    const auto whole = inv::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
    ASSERT_GE(whole.size(), 10u);
    std::map<std::string, std::string> expected;
    std::vector<std::string> all;
    for (const auto& r : whole) {
        expected[r.hostname] = row_text(r);
        all.push_back(db::store_support::canonical_hostname(r.hostname));
    }
    // The facts the wildcards are judged by are there to be scoped.
    const auto row = [&](const std::string& host) {
        return *std::find_if(whole.begin(), whole.end(),
                             [&](const auto& r) { return r.hostname == host; });
    };
    EXPECT_EQ(row("*.esc.test").last_probe_score, 10);
    // Names are matched to wildcards as they are written.
    EXPECT_EQ(row("*.a.esc.test").last_probe_score, 20);
    EXPECT_EQ(row("*.named.test").last_probe_score, 60);
    EXPECT_EQ(row("inner.named.test").last_probe_score, 30);
    EXPECT_TRUE(row("probe-internal.bare.test").score_is_internal_only);
    EXPECT_FALSE(row("probe-external.bare.test").score_is_internal_only);
    EXPECT_EQ(row("probe-external.bare.test").last_probe_score, 44);
    EXPECT_EQ(row("*.bare.test").last_probe_score, std::nullopt);
    EXPECT_EQ(row("host.esc.test").cert_source, "san_match");

    std::vector<std::vector<std::string>> scopes{all};
    for (const auto& h : all) scopes.push_back({h});
    scopes.push_back({"*.esc.test", "*.a.esc.test"});
    scopes.push_back({"*.named.test", "y.named.test", "nowhere.test"});
    for (const auto& scope : scopes) {
        SCOPED_TRACE(scope.front() + " and " + std::to_string(scope.size() - 1) + " more");
        std::size_t found = 0;
        for (const auto& r : db::manage_estate::read_rows(pool(), scope)) {
            EXPECT_EQ(row_text(r), expected[r.hostname]);
            ++found;
        }
        EXPECT_EQ(found, std::count_if(scope.begin(), scope.end(), [&](const std::string& h) {
                      return std::any_of(all.begin(), all.end(),
                                         [&](const std::string& x) { return x == h; });
                  }));
    }
}

// A build reads the estate in ranges of names: each range's rows are the
// whole read's, wherever the range cuts between a wildcard and the names
// and scans below it, and the ranges together give every row once.
TEST_F(ManageRows, TheRowsOfARangeOfNamesAreTheWholeReadsRows) {
    auto a = add_agent("vesko-a");
    const std::string far = "2099-01-01T00:00:00+00:00";
    for (auto w : {"*.esc.test", "*.a.esc.test", "*.named.test"}) hr::ensure(pool(), w, "scan");
    cert("wdeep", "*.a.esc.test", R"(["*.a.esc.test", "*.esc.test"])", far, a);
    served("deep.a.esc.test", "wdeep", 35);
    add_scan("untracked.a.esc.test", 443, "wdeep", "2026-01-03T00:00:00.000000+00:00", std::nullopt,
             "external", 20);
    cert("wnamed", "*.named.test", R"(["*.named.test"])", far, a);
    served("x.named.test", "wnamed", 60);
    served("y.named.test", "plain", 15);
    cert("plain", "q.bare.test", R"(["q.bare.test", "y.named.test"])", far, a);
    served("q.bare.test", "plain", 50);
    // A bystander's lower score below a wildcard does not count.
    const auto low = add_scan("z.named.test", 443, "wnamed", "2026-01-04T00:00:00.000000+00:00",
                              add_agent("vesko-by"), "external", 5);
    exec("UPDATE scans SET bystander = true WHERE id = $1", low);

    const auto whole = inv::list_manage_service_rows(pool(), std::nullopt, std::nullopt);
    ASSERT_GE(whole.size(), 7u);
    std::map<std::string, std::string> expected;
    for (const auto& r : whole) expected[r.hostname] = row_text(r);
    const auto names = db::manage_estate::all_hosts(pool());
    ASSERT_EQ(names.size(), whole.size());
    // Whole, in two at each name, and after every name.
    std::vector<std::vector<std::string>> cuts{{}};
    for (std::size_t i = 1; i < names.size(); ++i) cuts.push_back({names[i]});
    cuts.push_back(std::vector<std::string>(names.begin() + 1, names.end()));
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.empty() ? std::string("whole") : cut.front());
        std::map<std::string, int> seen;
        for (std::size_t i = 0; i <= cut.size(); ++i) {
            const auto from = i == 0 ? std::string() : cut[i - 1];
            const auto to = i < cut.size() ? std::optional(cut[i]) : std::nullopt;
            for (const auto& r : db::manage_estate::read_rows_between(pool(), from, to)) {
                EXPECT_EQ(row_text(r), expected[r.hostname]);
                ++seen[r.hostname];
            }
        }
        EXPECT_EQ(seen.size(), expected.size());
        for (const auto& [host, times] : seen) EXPECT_EQ(times, 1) << host;
    }
}

TEST_F(ManageRows, QuotedRunsAreThePatternsMatches) {
    // The row read pairs a host with the SAN lists that hold its name as a
    // quoted run, as the pattern "([^"]*)" matched them one after another.
    const std::vector<std::string> texts = {
        R"(["a.example.com","b.example.com"])",
        R"(["A.Example.COM"])",
        R"([])",
        "",
        "no quotes at all",
        R"(")",
        R"("")",
        R"(""")",
        R"(["a.example.com","b.example.com)",
        R"(["one" "two"] "three)",
        R"(["x\"y.example.com","z.example.com"])",
        R"(["",""," spaced.example.com "])",
        R"(a"b"c"d"e"f)",
        R"(["dup.example.com","dup.example.com"])",
        R"(["ünïcode.example.com","*.wild.example.com"])",
    };
    for (const auto& text : texts) {
        auto runs = [&](const std::string& sql) {
            std::vector<std::string> out;
            for (const auto& row : exec(sql, text)) out.push_back(row[0].as<std::string>());
            return out;
        };
        EXPECT_EQ(runs("SELECT q.name FROM (SELECT lower($1::text) AS sans) t CROSS JOIN LATERAL " +
                       inv::quoted_runs_sql("t.sans") + " q ORDER BY q.name COLLATE \"C\""),
                  runs("SELECT m[1] FROM regexp_matches(lower($1::text), '\"([^\"]*)\"', 'g') AS m"
                       " ORDER BY m[1] COLLATE \"C\""))
            << text;
    }
}
