/*
 * Runs the certificate, hostname, serving and asset stores against a database, through the pool()
 * of a shared fixture, and reads the resulting rows back with plain SQL. Certificate sightings go
 * in through one upsert, and the tests follow the identity and observation rows it leaves. The
 * endpoint tests feed host, port and agent reports through the intake call or straight into the
 * serving store, then check hostname records, servings, adoption state and fleet assets. Steps
 * inside a test build on rows left by earlier steps, so their order matters.
 */
#include <gtest/gtest.h>

#include <thread>

#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/servings.hpp"
#include "fixture.hpp"

namespace c = db::certificates;
namespace hr = db::hostname_records;
namespace sv = db::servings;
namespace inv = db::inventory;

namespace {

// Sightings built here share issuer and target, so two with the same serial count as the same
// certificate in the same place unless a test changes the issuer. Path, source and agent stay
// unset, and tests that need them fill them in.
c::Sighting sighting(const std::string& fp, const std::string& serial,
                     const std::string& subject = "app.example.com") {
    c::Sighting s;
    s.fingerprint = fp;
    s.serial = serial;
    s.subject = subject;
    s.issuer = "CN=Issuer A";
    s.not_before = "2025-01-01T00:00:00Z";
    // The +02:00 offset is deliberate input for time normalisation: midnight on 1 January 2030 at
    // +02:00 is 22:00 UTC on 31 December 2029, the value the first test reads back.
    s.not_after = "2030-01-01T00:00:00+02:00";
    s.target_id = "t1";
    return s;
}

class CertificateStore : public invtest::StoreTest {};

}  // namespace

// Covers the merge rule of the upsert: surrounding blanks are trimmed from the fingerprint and
// issuer DN, times are stored in UTC with microseconds, and a repeat sighting updates the existing
// rows instead of adding new ones.
TEST_F(CertificateStore, UpsertKeepsOneObservationAndCanonicalTimes) {
    auto s = sighting(" sha256:aa ", "01");
    s.sans = R"(["app.example.com"])";
    s.key_type = "ec";
    s.issuer_dn = "  CN=Issuer A,O=X ";
    auto id1 = c::upsert_certificate_with_path_and_issuer_dn(pool(), s);

    auto r = exec("SELECT * FROM cert_identities");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["identity_key"].as<std::string>(), "sha256:aa");
    EXPECT_EQ(r[0]["not_after"].as<std::string>(), "2029-12-31T22:00:00.000000+00:00");
    EXPECT_EQ(r[0]["issuer_dn"].as<std::string>(), "CN=Issuer A,O=X");

    // A thinner second sighting keeps what it does not carry.
    auto thin = sighting("sha256:aa", "01", "App.example.com");
    // An empty issuer counts as not carried, so the stored "CN=Issuer A" survives. The subject is
    // carried, so its new spelling with a capital A replaces the old one.
    thin.issuer = "";
    auto id2 = c::upsert_certificate_with_path_and_issuer_dn(pool(), thin);
    EXPECT_EQ(id1, id2);
    r = exec("SELECT * FROM cert_identities");
    EXPECT_EQ(r[0]["issuer"].as<std::string>(), "CN=Issuer A");
    EXPECT_EQ(r[0]["subject"].as<std::string>(), "App.example.com");
    EXPECT_EQ(r[0]["key_type"].as<std::string>(), "ec");
    EXPECT_FALSE(r[0]["sans"].is_null());
    // Both sightings name the same identity and target, so the second lands on the first
    // observation, which is also why the two ids are equal.
    EXPECT_EQ(exec("SELECT count(*) FROM certificate_observations")[0][0].as<int>(), 1);
}

// A scan that cannot give a real fingerprint sends a "scan:host:port" placeholder. The test
// follows such an observation until a real fingerprint takes over.
TEST_F(CertificateStore, PseudoFingerprintAndSerialRepoint) {
    auto id =
        c::upsert_certificate_with_path_and_issuer_dn(pool(), sighting(" scan:app:443 ", "0A"));
    auto o = exec("SELECT * FROM certificates WHERE id = $1", id);
    EXPECT_EQ(o[0]["identity_key"].as<std::string>(), "scan:app:443");
    EXPECT_EQ(o[0]["certificate_identity_source"].as<std::string>(), "scan");
    // The placeholder serves as identity key only. It must not show up as a fingerprint, so the
    // SHA-256 column is null and the plain one is empty.
    EXPECT_TRUE(o[0]["fingerprint_sha256"].is_null());
    EXPECT_EQ(o[0]["fingerprint"].as<std::string>(), "");

    // The real fingerprint arrives later: same serial and issuer, same place.
    auto id2 = c::upsert_certificate_with_path_and_issuer_dn(pool(), sighting("sha256:bb", "0A"));
    // The observation keeps its id while its identity key moves from "scan:app:443" to
    // "sha256:bb", so references to that id stay valid.
    EXPECT_EQ(id, id2);
    EXPECT_EQ(exec("SELECT identity_key FROM certificate_observations")[0][0].as<std::string>(),
              "sha256:bb");
    // Repointing adds an identity for "sha256:bb" and leaves the placeholder identity in place,
    // hence two identities behind one observation.
    EXPECT_EQ(exec("SELECT count(*) FROM cert_identities")[0][0].as<int>(), 2);

    // The same serial from another issuer is another certificate.
    auto other = sighting("sha256:cc", "0A");
    other.issuer = "CN=Issuer B";
    EXPECT_NE(c::upsert_certificate_with_path_and_issuer_dn(pool(), other), id);
}

// Two certificates claim the same file path, as after a renewal in place. The returned ids are
// observation ids, which is what the keep list and the queries below work with.
TEST_F(CertificateStore, PathRetirementAndRevocationByIssuer) {
    auto a = sighting("sha256:aa", "01");
    a.cert_file_path = "/etc/ssl/app.pem";
    auto b = sighting("sha256:bb", "02");
    b.cert_file_path = "/etc/ssl/app.pem";
    auto ida = c::upsert_certificate_with_path_and_issuer_dn(pool(), a);
    auto idb = c::upsert_certificate_with_path_and_issuer_dn(pool(), b);

    // An empty keep list retires nothing. If it were read as "keep none", a caller with no ids to
    // report would wipe both paths.
    EXPECT_EQ(c::clear_paths_not_in(pool(), "/etc/ssl/app.pem", {}, std::nullopt), 0u);
    // With only idb kept, the observation of certificate a is the one row changed: its path
    // becomes null and a retirement time is set.
    EXPECT_EQ(c::clear_paths_not_in(pool(), "/etc/ssl/app.pem", {idb}, std::nullopt), 1u);
    auto r = exec(
        "SELECT cert_file_path, cert_file_path_retired_at FROM certificate_observations"
        " WHERE id = $1",
        ida);
    EXPECT_TRUE(r[0][0].is_null());
    EXPECT_FALSE(r[0][1].is_null());
    // A sighting without a path keeps the retirement; one with a path clears it.
    a.cert_file_path.reset();
    c::upsert_certificate_with_path_and_issuer_dn(pool(), a);
    EXPECT_FALSE(
        exec("SELECT cert_file_path_retired_at FROM certificate_observations WHERE id = $1",
             ida)[0][0]
            .is_null());
    // The path differs from the retired one, which shows that a carried path ends the retirement
    // even when it is not the old path coming back.
    a.cert_file_path = "/etc/ssl/old.pem";
    c::upsert_certificate_with_path_and_issuer_dn(pool(), a);
    EXPECT_TRUE(exec("SELECT cert_file_path_retired_at FROM certificate_observations WHERE id = $1",
                     ida)[0][0]
                    .is_null());

    // Shares serial 01 with certificate a but has another issuer, so revoking by serial alone
    // would wrongly hit it too.
    auto other = sighting("sha256:cc", "01");
    other.issuer = "CN=Issuer B";
    c::upsert_certificate_with_path_and_issuer_dn(pool(), other);
    c::mark_certificate_revoked(pool(), "01", "CN=Issuer A", std::nullopt);
    // Sorting by issuer makes row 0 the certificate of Issuer A and row 1 that of Issuer B. The
    // revocation passed no reason, which is stored as "unspecified".
    auto rev = exec(
        "SELECT i.issuer, o.revoked, o.revoke_reason FROM certificate_observations o"
        " JOIN cert_identities i USING (identity_key) WHERE i.serial = '01' ORDER BY 1");
    ASSERT_EQ(rev.size(), 2u);
    EXPECT_TRUE(rev[0]["revoked"].as<bool>());
    EXPECT_EQ(rev[0]["revoke_reason"].as<std::string>(), "unspecified");
    EXPECT_FALSE(rev[1]["revoked"].as<bool>());
}

class Endpoints : public invtest::StoreTest {};

// An agent without declared targets may still report a multi-label host. One call then creates
// both the hostname record and the serving, under the trimmed, lower-case name.
TEST_F(Endpoints, IntakeFromUndeclaredAgent) {
    auto agent = add_agent("vesko-1");
    inv::ensure_hostname_and_serving(pool(), " App.Example.com ", 443,
                                     testsupport::typed_agent(agent), "2026-01-01T00:00:00+00:00",
                                     "scan", 80, false);
    auto rec = hr::get_by_hostname(pool(), "app.example.com");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->hostname, "app.example.com");
    EXPECT_EQ(rec->fleet_state, "fleet_unmanaged");
    // The 80 passed above is the score, not a port, so 443 is the only endpoint listed.
    EXPECT_EQ(rec->public_endpoints, (std::vector<std::int32_t>{443}));
    auto list = sv::list_for_hostname(pool(), "APP.example.com");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].agent_status, "healthy");

    // A single-label host writes nothing, and it is no error.
    inv::ensure_hostname_and_serving(pool(), "intranet", 443, testsupport::typed_agent(agent),
                                     "2026-01-01T00:00:00+00:00", "scan", std::nullopt, false);
    EXPECT_FALSE(hr::get_by_hostname(pool(), "intranet"));

    // Without the gate the same host is recorded.
    inv::ensure_hostname_and_serving(pool(), "intranet", 8443, testsupport::typed_agent(agent),
                                     "2026-01-01T00:00:00+00:00", "scan", std::nullopt, true);
    auto intranet = hr::get_by_hostname(pool(), "intranet");
    ASSERT_TRUE(intranet);
    // 443 is listed although the call that made this record reported 8443, and the refused call
    // before it left no record behind.
    EXPECT_EQ(intranet->public_endpoints, (std::vector<std::int32_t>{443, 8443}));
}

// Three reports run against one declaration, x.example.com:8443 by agent a. The refused ones come
// first, because the record that the accepted one creates would hide a wrong acceptance.
TEST_F(Endpoints, DeclarationGate) {
    auto a = add_agent("a"), b = add_agent("b");
    exec(
        "INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES ($1::uuid, "
        "'x.example.com', 8443)",
        a);
    // b declares nothing, but x is declared by an active agent: b may not mint it.
    inv::ensure_hostname_and_serving(pool(), "x.example.com", 8443, testsupport::typed_agent(b),
                                     "2026-01-01T00:00:00+00:00", "scan", std::nullopt, false);
    EXPECT_FALSE(hr::get_by_hostname(pool(), "x.example.com"));
    // a only for its declared port.
    inv::ensure_hostname_and_serving(pool(), "X.example.com", 443, testsupport::typed_agent(a),
                                     "2026-01-01T00:00:00+00:00", "scan", std::nullopt, false);
    EXPECT_FALSE(hr::get_by_hostname(pool(), "x.example.com"));
    // Host and port now both match the declaration. The capital X shows that the host is compared
    // without regard to case.
    inv::ensure_hostname_and_serving(pool(), "X.example.com", 8443, testsupport::typed_agent(a),
                                     "2026-01-01T00:00:00+00:00", "scan", std::nullopt, false);
    EXPECT_TRUE(hr::get_by_hostname(pool(), "x.example.com"));
}

// One intake call fills in the checklist, records gate results and promotes the asset, provided
// the asset is linked to the hostname record and has a checklist row beforehand.
TEST_F(Endpoints, AdoptionChecklistPromotesLinkedAsset) {
    struct Case {
        int score;
        bool risk_ready;
    };
    // The two scores sit on either side of the risk threshold: 69 leaves risk_ready false and 70
    // sets it.
    for (auto tc : {Case{69, false}, Case{70, true}}) {
        // Agent and host names carry the score, for example v69 and h69.example.com, so the second
        // round does not meet rows of the first in the same database.
        auto agent = add_agent("v" + std::to_string(tc.score));
        auto host = "h" + std::to_string(tc.score) + ".example.com";
        auto asset = inv::upsert_inventory_asset(pool(), host, 443, "inventory_active");
        auto rec = hr::ensure(pool(), host, "adopt");
        // The link is how intake for a hostname reaches the asset and its checklist, so it has to
        // exist before the call.
        inv::link_fleet_inventory(pool(), rec.id, asset);
        exec("INSERT INTO adoption_checklist (id, asset_id) VALUES ($1, $2)", inv::new_id(), asset);
        inv::ensure_hostname_and_serving(pool(), host, 443, testsupport::typed_agent(agent),
                                         "2026-01-01T00:00:00+00:00", "scan", tc.score, false);
        auto cl = exec("SELECT * FROM adoption_checklist WHERE asset_id = $1", asset);
        for (const char* f : {"owner_ready", "environment_ready", "vesko_ready", "deploy_ready",
                              "assessment_complete"})
            EXPECT_TRUE(cl[0][f].as<bool>()) << f;
        EXPECT_EQ(cl[0]["risk_ready"].as<bool>(), tc.risk_ready);
        EXPECT_EQ(cl[0]["issuance_path"].as<std::string>(), "http01");
        EXPECT_EQ(cl[0]["endpoint_type"].as<std::string>(), "linux_service");
        // Three gates pass for both scores, and the asset is promoted for both, so a low score
        // does not hold promotion back.
        EXPECT_EQ(exec("SELECT count(*) FROM adoption_gate_results WHERE asset_id = $1 AND status "
                       "= 'passed'",
                       asset)[0][0]
                      .as<int>(),
                  3);
        EXPECT_EQ(
            exec("SELECT state FROM inventory_assets WHERE id = $1", asset)[0][0].as<std::string>(),
            "inventory_promoted");
        // A promoted asset is never rewritten by the upsert.
        EXPECT_EQ(inv::upsert_inventory_asset(pool(), " " + host, 443, "inventory_active"), asset);
        // The leading blank in the call above did not make a second asset, and the requested
        // "inventory_active" did not undo the promotion.
        EXPECT_EQ(
            exec("SELECT state FROM inventory_assets WHERE id = $1", asset)[0][0].as<std::string>(),
            "inventory_promoted");
    }
}

// Assets are found by a normalised host:port key, while the hostname column keeps the text of the
// first caller, blank and capitals included.
TEST_F(Endpoints, AssetKeysAndConcurrentUpsert) {
    auto id = inv::upsert_inventory_asset(pool(), " Web.Example.COM", 443, "inventory_active");
    auto r = exec("SELECT asset_key, hostname FROM inventory_assets WHERE id = $1", id);
    EXPECT_EQ(r[0][0].as<std::string>(), "web.example.com:443");
    EXPECT_EQ(r[0][1].as<std::string>(), " Web.Example.COM");
    EXPECT_EQ(inv::upsert_inventory_asset(pool(), "web.example.com", 443, "inventory_non_active"),
              id);
    EXPECT_EQ(hr::canonical_asset_key("\tA.B\n", 8443), "a.b:8443");
    // The no-break space is trimmed like an ordinary blank, and U+0130 lower-cases to two code
    // points, i and a combining dot above. The trailing dot of the name is kept.
    EXPECT_EQ(hr::canonical_hostname(" \u00a0\u0130X.example. "), "i\u0307x.example.");

    // Two callers racing for a new key both succeed with the same id.
    std::string a, b;
    // Each thread writes its own string, and both are joined before the comparison, so the test
    // itself shares no unsynchronised data. The spellings differ in case to make both calls aim at
    // one key.
    std::thread t1([&] {
        a = inv::upsert_inventory_asset(pool(), "race.example.com", 443, "inventory_active");
    });
    std::thread t2([&] {
        b = inv::upsert_inventory_asset(pool(), "RACE.example.com", 443, "inventory_active");
    });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
}

TEST_F(Endpoints, ServingsRouteIdsAndDelete) {
    auto a1 = add_agent("a1"), a2 = add_agent("a2", "suspended");
    auto s1 =
        sv::upsert_from_scan(pool(), " Web.example.com ", 443, a1, "2026-01-02T00:00:00+00:00");
    // Changes both columns by hand so that the next scan shows which it owns: it resets
    // agent_status to "healthy" but leaves the chosen delivery_mode alone.
    exec("UPDATE servings SET agent_status = 'stale', delivery_mode = 'manual' WHERE id = $1",
         s1.id);
    auto again =
        sv::upsert_from_scan(pool(), "web.example.com", 443, a1, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(again.id, s1.id);
    EXPECT_EQ(again.created_at, s1.created_at);
    EXPECT_EQ(again.agent_status, "healthy");
    EXPECT_EQ(again.delivery_mode, "manual");
    // The second report is a day older than the first and still becomes the last-seen time, so the
    // column follows the latest call, not the latest timestamp.
    EXPECT_EQ(again.last_vesko_seen_at, "2026-01-01T00:00:00+00:00");
    auto s2 =
        sv::upsert_from_scan(pool(), "web.example.com", 8443, a2, "2026-01-03T00:00:00+00:00");
    // The serving recorded first holds the name, whoever reported last.
    EXPECT_EQ(sv::list_for_hostname(pool(), "web.example.com").front().id, s1.id);
    // The refusal below lists the ports in that row order.
    EXPECT_EQ(sv::list_live_for_hostname(pool(), "web.example.com").size(), 1u);
    // The serving on 443 already has "manual" and is left as it is. Only the one on 8443 is unset,
    // which gives the count of one.
    EXPECT_EQ(sv::set_delivery_mode_for_hostname_if_unset(pool(), "web.example.com", "vesko_local"),
              1u);

    // A route may carry a serving id where a hostname record is wanted. It resolves to the record
    // of that host, and an unknown id gives an empty result instead of an error.
    auto rec = hr::resolve_route_id(pool(), s2.id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->hostname, "web.example.com");
    EXPECT_FALSE(hr::resolve_route_id(pool(), "nothing"));

    try {
        inv::update_verify_grace_seconds(pool(), rec->id, 60);
        // Without this, a call that wrongly succeeded would skip the catch block and its check
        // unnoticed.
        FAIL() << "expected a refusal";
    } catch (const inv::AmbiguousServingRefusal& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "cannot set the verification grace period for web.example.com: that id names the "
            "hostname, but web.example.com has 2 vesko rows (ports 443, 8443) and the id does "
            "not say which one - act on the specific row's own id instead");
    }
    // Reading through the hostname id is allowed where writing was refused, and the value of 30
    // shows that the refused 60 was not stored.
    EXPECT_EQ(inv::get_verify_grace_seconds(pool(), rec->id), 30);
    // Values outside the range throw even for an unambiguous serving id. 3601 fails and 3600
    // passes, so the upper limit is inclusive.
    for (int bad : {4, 3601})
        EXPECT_THROW(inv::update_verify_grace_seconds(pool(), s1.id, bad), core::Error);
    inv::update_verify_grace_seconds(pool(), s1.id, 3600);
    EXPECT_EQ(inv::get_verify_grace_seconds(pool(), s1.id), 3600);

    inv::upsert_inventory_asset(pool(), "web.example.com", 443, "inventory_active");
    inv::upsert_inventory_asset(pool(), "web.example.com", 8443, "inventory_active");
    // One call clears the host across both ports and the three tables, matching the name after
    // trimming and lower-casing.
    auto n = hr::delete_endpoint(pool(), " WEB.example.com");
    EXPECT_EQ(n.servings, 2u);
    EXPECT_EQ(n.hostname_records, 1u);
    EXPECT_EQ(n.inventory_assets, 2u);
    // Deleting again finds nothing and reports zeros, so a repeated delete is harmless to the
    // caller.
    auto none = hr::delete_endpoint(pool(), "web.example.com");
    EXPECT_EQ(none.servings + none.hostname_records + none.inventory_assets, 0u);
}

// Checks the verdict rule first on plain values, then through stored rows, where a scan supplies
// the served fingerprint and an agent sighting the installed one.
TEST_F(Endpoints, DivergenceVerdicts) {
    struct Case {
        std::optional<std::string> served, installed;
        std::optional<bool> predates;
        const char* verdict;
    };
    // An installed value that is empty or lacks the "sha256:" prefix gives "unknown", not a false
    // "diverged". Equal fingerprints agree whatever the scan's age. For different ones, a scan
    // that predates the installation means "pending_recheck", and an unknown order is treated as
    // "diverged".
    const Case cases[] = {
        {"sha256:aa", std::nullopt, std::nullopt, "unknown"},
        {std::nullopt, "sha256:aa", std::nullopt, "not_served"},
        {"sha256:aa", "aa", false, "unknown"},
        {"sha256:aa", "", false, "unknown"},
        {"sha256:aa", "sha256:aa", true, "agree"},
        {"sha256:aa", "sha256:bb", true, "pending_recheck"},
        {"sha256:aa", "sha256:bb", false, "diverged"},
        {"sha256:aa", "sha256:bb", std::nullopt, "diverged"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(inv::divergence_verdict(tc.served, tc.installed, tc.predates), tc.verdict);

    // The same verdicts from the database: sighting, renewal, new scan.
    auto agent = add_agent("v");
    sv::upsert_from_scan(pool(), "app.example.com", 443, agent, "2026-01-01T00:00:00+00:00");
    // Looks up record and asset afresh on each call, so each verdict reflects the write just
    // before it.
    auto fleet = [&] {
        return inv::get_fleet_asset(pool(), hr::get_by_hostname(pool(), "app.example.com")->id);
    };
    EXPECT_EQ(fleet()->serving_divergence, "unknown");
    auto s = sighting("sha256:aa", "01");
    s.source = "agent_discovery";
    s.vesko_id = agent;
    s.cert_file_path = "/etc/ssl/app.pem";
    c::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    EXPECT_EQ(fleet()->serving_divergence, "not_served");
    add_scan("app.example.com", 443, "aa", "2026-01-01T00:00:00.000000+00:00");
    EXPECT_EQ(fleet()->serving_divergence, "agree");
    // Same agent and path with a new fingerprint and serial: the renewal becomes the installed
    // certificate, while the stored scan still shows the old one.
    auto renewed = sighting("sha256:bb", "02");
    renewed.source = "agent_discovery";
    renewed.vesko_id = agent;
    renewed.cert_file_path = "/etc/ssl/app.pem";
    c::upsert_certificate_with_path_and_issuer_dn(pool(), renewed);
    EXPECT_EQ(fleet()->serving_divergence, "pending_recheck");
    // A scan dated 2099 is later than the renewal's sighting whenever the test runs. Still serving
    // "aa" at that point is a real divergence, no longer a pending one.
    add_scan("app.example.com", 443, "aa", "2099-01-01T00:00:00.000000+00:00");
    EXPECT_EQ(fleet()->serving_divergence, "diverged");

    auto f = fleet();
    EXPECT_EQ(f->port, 443);
    EXPECT_EQ(f->agent_status, "healthy");
    hr::ensure(pool(), "bare.example.com", "scan");
    exec(
        "UPDATE hostname_records SET public_endpoints = '{8443,443}' WHERE hostname = "
        "'bare.example.com'");
    auto bare = inv::get_fleet_asset(pool(), hr::get_by_hostname(pool(), "bare.example.com")->id);
    // With no serving to take a port from, the first endpoint in stored order is used. The array
    // is {8443,443}, so the result is 8443 and not the lowest port.
    EXPECT_EQ(bare->port, 8443);
    EXPECT_EQ(bare->asset_key, "bare.example.com:8443");
    EXPECT_EQ(bare->agent_status, "no_vesko");
    EXPECT_FALSE(bare->agent_id);
}
