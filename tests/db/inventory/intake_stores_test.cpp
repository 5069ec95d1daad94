/*
 * Checks the stores that take in what agents and probes report: scan rows, the targets an agent
 * declares, and the file paths of certificate observations. The plain tests cover pure functions
 * that derive ids and parse lines; the DbTest ones run the store calls against a database and read
 * the rows back with SQL. The declared-target and sweep tests seed rows that differ from the
 * affected one in a single respect, so a condition that is too wide shows up as a row lost.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "db/certificates/certificates.hpp"
#include "db/fleet/declared_targets.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/scans.hpp"
#include "services/intake/fixture.hpp"

using intaketest::DbTest;
namespace dt = db::declared_targets;

// The literal id pins the derivation itself: were the key's form or the hash to change, the
// comparisons below would still agree with each other, but ids already stored would no longer
// match.
TEST(ScanIds, SyntheticTargetIdHashesTheCanonicalKey) {
    EXPECT_EQ(db::scans::synthetic_target_id(" ABC ", 443), "da06be10-4fd2-ce40-2cfb-c895c38c7acb");
    EXPECT_EQ(db::scans::synthetic_target_id("abc", 443), db::scans::synthetic_target_id("ABC", 443));
    EXPECT_NE(db::scans::synthetic_target_id("abc", 443), db::scans::synthetic_target_id("abc", 8443));
    EXPECT_EQ(db::scans::synthetic_target_ids("abc", {443, 8443}),
              (std::vector<std::string>{db::scans::synthetic_target_id("abc", 443),
                                        db::scans::synthetic_target_id("abc", 8443)}));
    EXPECT_EQ(db::scans::vantage_for_scan_type("agent_report"), "internal");
    EXPECT_EQ(db::scans::vantage_for_scan_type("network_probe"), "external");
    // The scan type is matched by exact case, and an unknown one throws instead of falling back to
    // a vantage.
    EXPECT_THROW(db::scans::vantage_for_scan_type("AGENT_REPORT"), core::Error);
}

// The new scan is given no vantage, findings version or prober. The insert derives "internal" from
// the scan type and stamps the version, so the row is read back with SQL to see what was stored.
TEST_F(DbTest, ScanInsertStampsVantageVersionAndTime) {
    const auto agent = add_agent("web1");
    db::scans::NewScan s;
    s.target_id = db::scans::synthetic_target_id("a.test", 443);
    s.agent_id = testsupport::typed_agent(agent);
    s.scan_type = "agent_report";
    s.score = 92;
    s.tier = "Strong";
    s.findings = "[]";
    s.hostname = "a.test";
    s.port = 443;
    const auto id = db::scans::insert_scan_with_verification(pool(), s);
    auto row = exec("SELECT vantage, findings_version, probed_by IS NULL, agent_id::text FROM scans WHERE id = $1", id);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].as<std::string>(), "internal");
    EXPECT_EQ(row[0][1].as<int>(), 4);
    EXPECT_TRUE(row[0][2].as<bool>());
    EXPECT_EQ(row[0][3].as<std::string>(), agent);
    EXPECT_EQ(db::scans::latest_scan_id_for_target(pool(), s.target_id), id);
    auto got = db::scans::get_scan(pool(), id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->score, 92);
    EXPECT_FALSE(db::scans::get_scan(pool(), "nope"));

    // The same struct is sent again without an agent and as a probe. It keeps its target id, so
    // the count of 2 shows that a further scan adds a row and replaces nothing.
    s.agent_id.reset();
    s.scan_type = "network_probe";
    db::scans::insert_scan_with_verification(pool(), s);
    EXPECT_EQ(one("SELECT count(*) FROM scans"), "2");
    EXPECT_NE(db::scans::latest_external_scan_at(pool(), "a.test", 443), std::nullopt);
    // Hostnames are compared by exact case here, so a caller has to pass the stored lower-case
    // form.
    EXPECT_EQ(db::scans::latest_external_scan_at(pool(), "A.test", 443), std::nullopt);
}

// The text after the last colon is a port only if it is a number from 1 to 65535, with a plus sign
// or leading zeros allowed, and some host stands before it. Otherwise the whole trimmed line is
// the host and the port is 443.
TEST(DeclaredTargets, ParseLine) {
    using P = std::optional<std::pair<std::string, std::int32_t>>;
    // Splitting at the last colon turns "fe80::1" into host "fe80:" and port 1, while "[::1]" ends
    // in no number and stays whole. Only the ends of the line are trimmed, so "h.test :8443" keeps
    // the space in its host.
    const std::pair<const char*, P> cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"# web", std::nullopt},
        {"  #x:443", std::nullopt},
        {"a#b:443", P{{"a#b", 443}}},
        {"Shop.TEST:8443", P{{"shop.test", 8443}}},
        {"shop.test", P{{"shop.test", 443}}},
        {"  api.shop.test:+443  ", P{{"api.shop.test", 443}}},
        {"h.test:0443", P{{"h.test", 443}}},
        {"h.test:65535", P{{"h.test", 65535}}},
        {"h.test:", P{{"h.test:", 443}}},
        {"h.test:web", P{{"h.test:web", 443}}},
        {"h.test:0", P{{"h.test:0", 443}}},
        {"h.test:65536", P{{"h.test:65536", 443}}},
        {"h.test:-1", P{{"h.test:-1", 443}}},
        {"h.test:+", P{{"h.test:+", 443}}},
        {":8443", P{{":8443", 443}}},
        {"h.test:443 # main site", P{{"h.test:443 # main site", 443}}},
        {"[::1]", P{{"[::1]", 443}}},
        {"fe80::1", P{{"fe80:", 1}}},
        {"h.test :8443", P{{"h.test ", 8443}}},
        {"h.test:99999999999999999999", P{{"h.test:99999999999999999999", 443}}},
        {"\u00c9.TEST", P{{"\u00e9.test", 443}}},
        // No host name holds a control character.
        {"a\tb.test", std::nullopt},
        {"a\x01.test:443", std::nullopt},
        {"a.test\x7f", std::nullopt},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(dt::parse_line(line), want) << line;
    // Kept out of the table because a C string would end at the NUL; the explicit length of 7
    // carries it into the parser.
    EXPECT_EQ(dt::parse_line(std::string("a\0.test", 7)), std::nullopt);
}

// A refresh replaces the agent's declared rows, recomputes the name's public ports and retracts
// that agent's servings on ports it no longer declares. The calls build on each other, so their
// order matters.
TEST_F(DbTest, DeclaredTargetRefreshRecomputesPortsAndRetractsServings) {
    const auto a = add_agent("a");
    const auto b = add_agent("b");
    const auto suspended = add_agent("s", "suspended");
    db::hostname_records::ensure(pool(), "shop.test", "scan");
    const auto keep_443 = add_serving("shop.test", 443, a);
    const auto drop_9000 = add_serving("shop.test", 9000, a);
    const auto kept_b = add_serving("shop.test", 443, b);
    const auto keep_s = add_serving("shop.test", 443, suspended);
    const auto renewing = add_serving("shop.test", 9443, a);
    // The queued renewal refers to the serving on 9443, which keeps it from being retracted
    // although no line declares that port yet.
    exec("INSERT INTO renewals (id, target_id, method, status, started_at, serving_id)"
         " VALUES ($1::uuid, 't', 'acme', 'queued', canonical_now(), $2)",
         core::new_uuid_v4(), renewing);

    // Four lines give two rows: the comment is dropped, the repeated name counts once, and
    // "Shop.TEST" is stored in lower case.
    dt::replace_for_agent(pool(), testsupport::typed_agent(a),
                          {"Shop.TEST:8443", "shop.test", "# c", "shop.test"});
    EXPECT_EQ(one("SELECT string_agg(hostname || ':' || port, ',' ORDER BY port) FROM agent_declared_targets"),
              "shop.test:443,shop.test:8443");
    EXPECT_EQ(one("SELECT public_endpoints::text FROM hostname_records WHERE hostname = 'shop.test'"),
              "{443,8443}");
    // Only the reporting agent's own servings are retracted: another active
    // agent's serving of the name stays (its own reports speak for it).
    std::vector<std::string> kept{keep_443, keep_s, renewing, kept_b};
    // std::sort orders by bytes, so the query needs COLLATE "C" to list the ids in the same order.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(one("SELECT string_agg(id, ',' ORDER BY id COLLATE \"C\") FROM servings"),
              kept[0] + "," + kept[1] + "," + kept[2] + "," + kept[3]);
    (void)drop_9000;

    // Declaring another port of a name that b serves leaves b's serving,
    // and b's own report then retracts only b's.
    dt::replace_for_agent(pool(), testsupport::typed_agent(a), {"shop.test:9443"});
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE id IN ($1, $2)", kept_b, keep_s), "2");
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE id = $1", keep_443), "0");
    dt::replace_for_agent(pool(), testsupport::typed_agent(b), {"shop.test:8443"});
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE id = $1", kept_b), "0");
    EXPECT_EQ(one("SELECT count(*) FROM servings WHERE id = $1", renewing), "1");

    // Unchanged ports leave updated_at alone; an empty list clears the rows.
    dt::replace_for_agent(pool(), testsupport::typed_agent(b), {});
    dt::replace_for_agent(pool(), testsupport::typed_agent(a), {"shop.test:8443", "shop.test"});
    // The call before this one sets the ports to {443,8443}; repeating it must not write the
    // record, or the stamp would move.
    const auto stamp = one("SELECT updated_at FROM hostname_records WHERE hostname = 'shop.test'");
    dt::replace_for_agent(pool(), testsupport::typed_agent(a), {"shop.test:8443", "shop.test"});
    EXPECT_EQ(one("SELECT updated_at FROM hostname_records WHERE hostname = 'shop.test'"), stamp);
    dt::replace_for_agent(pool(), testsupport::typed_agent(a), {});
    EXPECT_EQ(one("SELECT count(*) FROM agent_declared_targets"), "0");

    // A failure rolls the whole refresh back.
    dt::replace_for_agent(pool(), testsupport::typed_agent(a), {"shop.test"});
    // x.test is acceptable and the 300-character name is refused, so the old row can survive alone
    // only if removal and insertion share one transaction.
    EXPECT_THROW(dt::replace_for_agent(pool(), testsupport::typed_agent(a),
                                       {"x.test", std::string(300, 'h')}),
                 core::Error);
    EXPECT_EQ(one("SELECT string_agg(hostname, ',') FROM agent_declared_targets"), "shop.test");
}

// In an SQL LIKE pattern an underscore stands for any one character, so an unescaped
// "/etc/ssl/a_b/" would also take in "/etc/ssl/aXb/".
TEST_F(DbTest, DirectorySweepMatchesDirectoryNamesLiterally) {
    const auto a = add_agent("a");
    const auto other = add_agent("o");
    auto obs = [&](const std::string& serial, const std::string& path, const std::string& vesko) {
        db::certificates::Sighting s;
        s.serial = serial;
        s.fingerprint = "fs:" + serial;
        s.subject = "x.test";
        s.issuer = "CA";
        s.not_before = "2026-01-01T00:00:00+00:00";
        s.not_after = "2027-01-01T00:00:00+00:00";
        s.source = "agent_discovery";
        s.cert_file_path = path;
        s.vesko_id = vesko;
        return db::certificates::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    };
    const auto spared = obs("01", "/etc/ssl/a_b/one.pem", a);
    const auto retired = obs("02", "/etc/ssl/a_b/two.pem", a);
    const auto lookalike = obs("03", "/etc/ssl/aXb/three.pem", a);
    const auto others = obs("04", "/etc/ssl/a_b/four.pem", other);
    // Three of the four rows stay, each for its own reason: spared is listed by id, lookalike lies
    // in another directory, and others belongs to a different agent.
    EXPECT_EQ(db::certificates::clear_paths_under_dirs(pool(), a, {spared}, {"/etc/ssl/a_b/"}), 1u);
    auto path = [&](const std::string& id) {
        return one("SELECT cert_file_path FROM certificate_observations WHERE id = $1", id);
    };
    EXPECT_EQ(path(spared), "/etc/ssl/a_b/one.pem");
    EXPECT_EQ(path(retired), "<none>");
    EXPECT_EQ(path(lookalike), "/etc/ssl/aXb/three.pem");
    EXPECT_EQ(path(others), "/etc/ssl/a_b/four.pem");
    // Retiring clears the path and stamps the time, so a retired file can be told from one that
    // had no path.
    EXPECT_NE(one("SELECT cert_file_path_retired_at FROM certificate_observations WHERE id = $1", retired),
              "<none>");

    db::certificates::set_observation_files(pool(), spared, {{"/etc/ssl/a_b/one.pem", "bundle", 2}});
    EXPECT_EQ(one("SELECT cert_files::text FROM certificate_observations WHERE id = $1", spared),
              R"([{"path": "/etc/ssl/a_b/one.pem", "shape": "bundle", "cert_count": 2}])");
}
