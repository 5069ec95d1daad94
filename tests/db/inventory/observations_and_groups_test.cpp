// The observation store's lookup and revocation rules, the installed
// certificate behind the fleet view's verdict, and what the renewal-group
// index loads from the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/manage_rows.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/inventory/servings.hpp"
#include "fixture.hpp"

namespace c = db::certificates;
namespace hr = db::hostname_records;
namespace sv = db::servings;
namespace inv = db::inventory;

namespace {

// Builds sightings from fixed defaults (issuer, validity, target t1), so a test varies one field
// and can attribute the outcome to that field. The upsert goes through the real store call, and
// its return value is the observation id that later queries use.
class Observations : public invtest::StoreTest {
  protected:
    // Leaves the Vesko id, source, SAN list and file path unset; a test that depends on one of
    // those has to set it before calling upsert.
    c::Sighting sighting(const std::string& fp, const std::string& serial,
                         const std::string& subject = "app.example.com") {
        c::Sighting s;
        s.fingerprint = fp;
        s.serial = serial;
        s.subject = subject;
        s.issuer = "CN=Issuer A";
        s.not_before = "2025-01-01T00:00:00+00:00";
        s.not_after = "2099-01-01T00:00:00+00:00";
        s.target_id = "t1";
        return s;
    }
    std::string upsert(const c::Sighting& s) {
        return c::upsert_certificate_with_path_and_issuer_dn(pool(), s);
    }
    // Reads the first row without checking that there is one, so the id must come from an earlier
    // upsert.
    std::string key_of(const std::string& id) {
        return exec("SELECT identity_key FROM certificate_observations WHERE id = $1", id)[0][0]
            .as<std::string>();
    }
};

// A certificate an agent holds on disk for the fleet view.
class FleetView : public Observations {
  protected:
    // Returns the observation id. An empty fp_hex stands for a certificate known by its path: the
    // fingerprint becomes "fs:/etc/ssl/<subject>" instead of "sha256:<fp_hex>". The subject is
    // part of the serial too, so two certificates held with an empty fp_hex still differ in serial
    // and are not taken for one another.
    std::string held(const std::string& fp_hex, const std::string& subject,
                     const std::optional<std::string>& sans, const std::string& agent,
                     const std::string& not_after = "2099-01-01T00:00:00+00:00") {
        auto s = sighting(fp_hex.empty() ? "fs:/etc/ssl/" + subject : "sha256:" + fp_hex,
                          "serial-" + fp_hex + subject, subject);
        s.sans = sans;
        s.not_after = not_after;
        // With the default target t1 cleared, the holding agent alone marks the place of this
        // observation.
        s.target_id.reset();
        s.source = "agent_discovery";
        s.vesko_id = agent;
        s.cert_file_path = "/etc/ssl/" + subject + ".pem";
        return upsert(s);
    }
    // The served certificate's identity, as a probe records it.
    void probed(const std::string& fp_hex, const std::string& subject) {
        // The "probe-" serial differs from the "serial-" one that held() writes, so a probed
        // certificate is not matched to a held one by serial.
        auto s = sighting("sha256:" + fp_hex, "probe-" + fp_hex, subject);
        s.target_id = "probe-target";
        s.source = "probe";
        upsert(s);
    }
    // Dereferences the record without a check, so the host must have a hostname record before this
    // is called; the tests serve and scan the name first. The result is the verdict the fleet row
    // itself carries, not one worked out here.
    std::optional<std::string> verdict(const std::string& host) {
        auto rec = hr::get_by_hostname(pool(), host);
        return inv::fleet_asset_row_from_hostname_record(pool(), *rec).serving_divergence;
    }
    // The sightings built here carry no observation times, so tests that depend on order write
    // both columns afterwards. Call it after the upsert that returned the id.
    void set_times(const std::string& id, const std::string& discovered,
                   const std::string& observed) {
        exec(
            "UPDATE certificate_observations SET discovered_at = $2, last_observed_at = $3"
            " WHERE id = $1",
            id, discovered, observed);
    }
};

// Writes identity and observation rows straight into the tables, bypassing the store's upsert, so
// a test controls the exact times, paths and links that the index reads.
class IndexEvidence : public invtest::StoreTest {
  protected:
    // The one key fills the identity key, both fingerprint columns and the serial, so identities
    // with different keys share none of these.
    void identity(const std::string& key, const std::string& subject,
                  const std::optional<std::string>& sans = {}) {
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
            " subject, issuer, not_before, not_after, sans) VALUES ($1, $1, $1, $1, $2, 'CN=CA',"
            " '2025-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00', $3)",
            key, subject, sans);
    }
    // Without a target, the row gets "target-<id>", which keeps observations on separate targets.
    // The agent goes into both agent_id and vesko_id, and since the first is cast to uuid it must
    // be a real agent id or absent.
    void observation(const std::string& id, const std::string& key,
                     const std::optional<std::string>& source,
                     const std::optional<std::string>& path, const std::string& discovered,
                     const std::optional<std::string>& agent = {},
                     const std::optional<std::string>& observed = {},
                     const std::optional<std::string>& target = {}) {
        exec(
            "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
            " cert_file_path, identity_key, agent_id, vesko_id, last_observed_at)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7::uuid, $7, $8)",
            id, target.value_or("target-" + id), source, discovered, path, key, agent, observed);
    }
    // The pointer refers into idx.anchors, so it is valid only as long as that index lives. A key
    // without an anchor gives null, which callers here dereference unchecked.
    const c::AnchorCert* anchor(const c::RenewalGroupIndex& idx, const std::string& key) {
        for (const auto& a : idx.anchors)
            if (a.identity_key == key) return &a;
        return nullptr;
    }
};

}  // namespace

// Starts with two rows at the same place, k1/01 and k2/02. A sighting of k2/01 then fits both, and
// the identity key has to decide; were the serial to win, the first row would be returned and
// might take over the key k2.
TEST_F(Observations, ExactIdentityKeyIsPreferredOverSerialAndFingerprintMatches) {
    auto by_serial = upsert(sighting("sha256:k1", "01"));
    auto exact = upsert(sighting("sha256:k2", "02"));
    // This sighting matches the first by serial and the second by its key.
    EXPECT_EQ(upsert(sighting("sha256:k2", "01")), exact);
    // Both rows must still hold their own key, which shows that the ambiguous sighting rewrote
    // neither of them.
    EXPECT_EQ(key_of(by_serial), "sha256:k1");
    EXPECT_EQ(key_of(exact), "sha256:k2");

    // Another target or Vesko is another place: a new observation.
    auto elsewhere = sighting("sha256:k1", "01");
    elsewhere.target_id = "t2";
    EXPECT_NE(upsert(elsewhere), by_serial);
    // Goes back to t1 so that the Vesko id is the one difference from the first observation.
    elsewhere.target_id = "t1";
    elsewhere.vesko_id = "vesko-x";
    EXPECT_NE(upsert(elsewhere), by_serial);
    // Two original rows plus one for t2 and one for vesko-x make four; the k2/01 sighting reused a
    // row and added none.
    EXPECT_EQ(exec("SELECT count(*) FROM certificate_observations")[0][0].as<int>(), 4);
}

// A thin sighting is a later one that brings less information than the row already has. It must
// find the same observation and must not wipe out what the fuller sighting stored.
TEST_F(Observations, ThinSightingKeepsIssuerDnAndAgentLink) {
    auto agent = add_agent("vesko");
    auto s = sighting("sha256:aa", "01");
    // The outer spaces check trimming: the value read back below has none.
    s.issuer_dn = " CN=Issuer A,O=Example ";
    s.vesko_id = agent;
    auto id = upsert(s);
    auto thin = sighting("sha256:aa", "01");
    thin.vesko_id = agent;
    // Spaces alone count as no issuer DN, so the stored one stays.
    thin.issuer_dn = "   ";
    EXPECT_EQ(upsert(thin), id);
    auto r = exec("SELECT issuer_dn, agent_id::text AS agent FROM certificates WHERE id = $1", id);
    EXPECT_EQ(r[0]["issuer_dn"].as<std::string>(), "CN=Issuer A,O=Example");
    EXPECT_EQ(r[0]["agent"].as<std::string>(), agent);

    // A Vesko id that is no agent's keeps its text but links no agent.
    struct Case {
        std::string vesko;
    };
    // The first id cannot be parsed as a UUID; the second is well formed but belongs to no agent.
    // Both must be stored without an error from the uuid link.
    for (const auto& tc : {Case{"not-a-uuid"}, Case{db::store_support::new_uuid()}}) {
        auto other = sighting("sha256:bb", "02");
        other.vesko_id = tc.vesko;
        auto oid = upsert(other);
        auto o = exec("SELECT vesko_id, agent_id FROM certificate_observations WHERE id = $1", oid);
        EXPECT_EQ(o[0]["vesko_id"].as<std::string>(), tc.vesko);
        EXPECT_TRUE(o[0]["agent_id"].is_null()) << tc.vesko;
    }

    // A malformed validity time fails the identity step with both contexts.
    auto bad = sighting("sha256:cc", "03");
    bad.not_after = "next year";
    // FAIL() leaves the test by returning, not by throwing, so the catch block cannot swallow it.
    // The check below uses rfind with position 0 as a starts-with test, which leaves the parser's
    // own wording after the prefix free to change.
    try {
        upsert(bad);
        FAIL() << "expected an error";
    } catch (const core::Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "upsert_certificate: upsert cert identity: upsert_cert_identity: ", 0),
                  0u)
            << e.what();
    }
}

// Eight threads report the same new certificate at the same place. Each may find no row and try to
// insert one, so the store has to settle on a single winner and hand its id to the others.
TEST_F(Observations, ConcurrentFirstSightingsShareOneObservation) {
    auto s = sighting("sha256:race", "0F");
    s.vesko_id = "vesko-1";
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates under them. The loop index is captured by value because it changes while threads
    // run.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { ids[i] = upsert(s); });
    // The ids may be read only after all threads have joined.
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(exec("SELECT count(*) FROM certificate_observations")[0][0].as<int>(), 1);
    // The identity is a separate row with its own insert race, so it is counted as well as the
    // observation.
    EXPECT_EQ(exec("SELECT count(*) FROM cert_identities")[0][0].as<int>(), 1);
}

// Sets up four rows for serial 01 of Issuer A: at t1, at t2, at vesko-1 without a target, and the
// path-based identity at t3. A fifth row has the same serial from Issuer B and must stay
// untouched, since a serial is unique only within its issuer.
TEST_F(Observations, RevocationReachesEveryPlaceOfTheCertificate) {
    auto a = sighting("sha256:aa", "01");
    upsert(a);
    a.target_id = "t2";
    upsert(a);
    a.target_id.reset();
    a.vesko_id = "vesko-1";
    upsert(a);
    // A pseudo identity of the same certificate (same serial and issuer).
    auto pseudo = sighting("fs:/etc/ssl/app.pem", "01");
    pseudo.target_id = "t3";
    upsert(pseudo);
    auto other_issuer = sighting("sha256:bb", "01");
    other_issuer.issuer = "CN=Issuer B";
    other_issuer.target_id = "t4";
    upsert(other_issuer);

    // Runs the query anew on each call, so it can be used after each marking. The issuer filter
    // keeps the Issuer B row out of the count.
    auto marks = [&] {
        return exec(
            "SELECT count(*) FILTER (WHERE revoked) AS n, min(revoke_reason) AS reason"
            " FROM certificates WHERE issuer = 'CN=Issuer A'")[0];
    };
    // Without a reason the rows get "unspecified"; the later call with a reason shows that this
    // value can still be replaced on rows already revoked.
    c::mark_certificate_revoked(pool(), "01", "CN=Issuer A", std::nullopt);
    EXPECT_EQ(marks()["n"].as<int>(), 4);
    EXPECT_EQ(marks()["reason"].as<std::string>(), "unspecified");
    c::mark_certificate_revoked(pool(), "01", "CN=Issuer A", std::string("keyCompromise"));
    EXPECT_EQ(marks()["reason"].as<std::string>(), "keyCompromise");
    EXPECT_FALSE(
        exec("SELECT revoked FROM certificates WHERE issuer = 'CN=Issuer B'")[0][0].as<bool>());
    // A serial without identities is no error.
    c::mark_certificate_revoked(pool(), "FFFF", "CN=Issuer A", std::nullopt);
}

// Each host isolates one rule about which held certificate may count as installed for a name. When
// none qualifies, or the two fingerprints cannot be compared, the expected verdict is "unknown"
// rather than a mismatch.
TEST_F(FleetView, InstalledCertificateRules) {
    auto a = add_agent("a"), b = add_agent("b");
    // Agent a is the serving Vesko for all hosts here; b holds a certificate but serves nothing.
    auto serve = [&](const std::string& host) {
        sv::upsert_from_scan(pool(), host, 443, a, "2026-01-01T00:00:00+00:00");
    };
    auto scan = [&](const std::string& host, const std::string& fp_hex) {
        add_scan(host, 443, fp_hex, "2026-01-02T00:00:00.000000+00:00");
    };

    // A wildcard held by the serving Vesko counts one label under it, when
    // the name was served a certificate with that subject.
    held("wild", "*.example.com", std::nullopt, a);
    for (const auto* host : {"one.example.com", "two.deep.example.com"}) {
        serve(host);
        scan(host, "wild");
    }
    // Served a certificate of another subject: the wildcard does not count.
    probed("other", "served.example.com");
    serve("served.example.com");
    scan("served.example.com", "other");
    // Named by a certificate whose holder does not serve the name.
    held("elsewhere", "foreign.example.com", std::nullopt, b);
    serve("foreign.example.com");
    scan("foreign.example.com", "elsewhere");
    // A pseudo fingerprint as the installed certificate.
    held("", "pseudo.example.com", std::nullopt, a);
    serve("pseudo.example.com");
    scan("pseudo.example.com", "aa");
    // Named through the SAN list, in another letter case.
    held("san", "front.example.org", R"(["front.example.org","ALIAS.example.org"])", a);
    serve("alias.example.org");
    scan("alias.example.org", "san");

    struct Case {
        const char* host;
        const char* verdict;
    };
    const Case cases[] = {
        {"one.example.com", "agree"},      {"two.deep.example.com", "unknown"},
        {"served.example.com", "unknown"}, {"foreign.example.com", "unknown"},
        {"pseudo.example.com", "unknown"}, {"alias.example.org", "agree"},
    };
    // The verdict is optional, and an empty one equals no string, so "unknown" must be returned as
    // text and not as a missing value.
    for (const auto& tc : cases) EXPECT_EQ(verdict(tc.host), tc.verdict) << tc.host;
}

// All hosts are scanned on 2026-06-01; the observation times are then placed before or after that
// date to decide both which candidate wins and how a difference is judged.
TEST_F(FleetView, CandidateOrder) {
    auto a = add_agent("a");
    auto host = [&](const std::string& h, const std::string& served_hex) {
        sv::upsert_from_scan(pool(), h, 443, a, "2026-01-01T00:00:00+00:00");
        add_scan(h, 443, served_hex, "2026-06-01T00:00:00.000000+00:00");
    };

    // The unexpired certificate wins over a newer, expired one.
    host("exp.example.com", "valid");
    auto valid = held("valid", "exp.example.com", std::nullopt, a);
    auto expired = held("expired", "exp.example.com", std::nullopt, a, "2020-01-01T00:00:00+00:00");
    // The expired certificate is four months newer, so choosing by time alone would pick it and
    // the result could not be "agree".
    set_times(valid, "2026-01-01T00:00:00.000000+00:00", "2026-01-01T00:00:00.000000+00:00");
    set_times(expired, "2026-05-01T00:00:00.000000+00:00", "2026-05-01T00:00:00.000000+00:00");
    EXPECT_EQ(verdict("exp.example.com"), "agree");

    // Among unexpired ones the latest sighting wins; for the served one its
    // last sighting counts, for the others their first.
    host("seen.example.com", "first");
    auto first = held("first", "seen.example.com", std::nullopt, a);
    auto second = held("second", "seen.example.com", std::nullopt, a);
    // The served certificate counts with its last sighting, January, and the second with its
    // first, July. The second wins, differs from the served one, and appeared after the June scan,
    // hence "pending_recheck".
    set_times(first, "2026-01-01T00:00:00.000000+00:00", "2026-01-01T00:00:00.000000+00:00");
    // second is first seen after the last scan: not yet probed.
    set_times(second, "2026-07-01T00:00:00.000000+00:00", "2026-07-01T00:00:00.000000+00:00");
    EXPECT_EQ(verdict("seen.example.com"), "pending_recheck");
    // Moving only the last sighting to August puts the served certificate ahead of the second
    // one's July, and its fingerprint equals the scanned one.
    set_times(first, "2026-01-01T00:00:00.000000+00:00", "2026-08-01T00:00:00.000000+00:00");
    EXPECT_EQ(verdict("seen.example.com"), "agree");
    // A retired path drops the candidate.
    exec(
        "UPDATE certificate_observations SET cert_file_path = NULL,"
        " cert_file_path_retired_at = canonical_now() WHERE id = $1",
        first);
    // With the first certificate dropped, the second is the candidate again, still first seen
    // after the June scan.
    EXPECT_EQ(verdict("seen.example.com"), "pending_recheck");
}

// A file's age is measured against the newest file observation of the same agent, not against the
// clock. The held file was last seen at 00:00: a newest sighting at 00:15 is exactly fifteen
// minutes away and still counts, one at 00:20 does not.
TEST_F(IndexEvidence, InstalledNeedsALiveFileWithinFifteenMinutes) {
    struct Case {
        const char* newest_seen;  // the agent's newest file observation
        bool installed;
    };
    const Case cases[] = {
        {"2026-01-01T00:15:00.000000+00:00", true},
        {"2026-01-01T00:20:00.000000+00:00", false},
    };
    for (const auto& tc : cases) {
        // Each round uses its own agent and keys, because rows of the earlier round remain in the
        // database and would otherwise shift the agent's newest sighting.
        auto agent = add_agent(std::string("agent-") + tc.newest_seen);
        auto key = std::string("sha256:held-") + tc.newest_seen;
        identity(key, "held.example.com");
        identity(key + "-newest", "newest.example.com");
        observation(key + "-obs", key, "agent_discovery", "/etc/ssl/held.pem",
                    "2025-12-01T00:00:00.000000+00:00", agent, "2026-01-01T00:00:00.000000+00:00");
        observation(key + "-newest-obs", key + "-newest", "agent_discovery", "/etc/ssl/new.pem",
                    "2025-12-01T00:00:00.000000+00:00", agent, tc.newest_seen);
        auto idx = c::RenewalGroupIndex::load_with_evidence(pool());
        EXPECT_EQ(anchor(idx, key)->installed, tc.installed) << tc.newest_seen;
        EXPECT_TRUE(anchor(idx, key + "-newest")->installed);
        // Loading without evidence leaves installed false even in the round where the file is
        // live. The temporary index survives until the end of this statement, so the pointer into
        // it is still valid here.
        EXPECT_FALSE(anchor(c::RenewalGroupIndex::load(pool()), key)->installed);
    }
}

// Both files belong to one agent and were last seen at the same moment, so both pass the time
// window and the archive directory in the path is what separates them.
TEST_F(IndexEvidence, ArchivedCopiesAreNotInstalled) {
    auto agent = add_agent("archiver");
    identity("sha256:arch", "arch.example.com");
    identity("sha256:live", "live.example.com");
    observation("arch-obs", "sha256:arch", "agent_discovery",
                "/etc/ssl/backups/archive/2026-01-01/arch.pem", "2025-12-01T00:00:00.000000+00:00",
                agent, "2026-01-01T00:00:00.000000+00:00");
    observation("live-obs", "sha256:live", "agent_discovery", "/etc/ssl/live.pem",
                "2025-12-01T00:00:00.000000+00:00", agent, "2026-01-01T00:00:00.000000+00:00");
    auto idx = c::RenewalGroupIndex::load_with_evidence(pool());
    EXPECT_FALSE(anchor(idx, "sha256:arch")->installed);
    EXPECT_TRUE(anchor(idx, "sha256:live")->installed);
}

// Two names are each served by two agents. The index takes the newest scan of each serving, then
// removes duplicates, so the kind tells whether the servings disagree, not how many there are.
TEST_F(IndexEvidence, PerServingEvidence) {
    auto a = add_agent("a"), b = add_agent("b"), c2 = add_agent("c");
    for (const auto& [host, agent] :
         std::vector<std::pair<std::string, std::string>>{{"split.example.com", a},
                                                          {"split.example.com", b},
                                                          {"same.example.com", a},
                                                          {"same.example.com", c2}})
        sv::upsert_from_scan(pool(), host, 443, agent, "2026-01-01T00:00:00+00:00");
    add_scan("split.example.com", 443, "bb", "2026-01-01T00:00:00.000000+00:00", a);
    // Agent b's older scan must give way to its newer one below; "old" is therefore missing from
    // the expected list. The result is also sorted: aa comes before bb although bb was scanned
    // first.
    add_scan("split.example.com", 443, "old", "2025-01-01T00:00:00.000000+00:00", b);
    add_scan("split.example.com", 443, "aa", "2026-01-01T00:00:00.000000+00:00", b);
    add_scan("same.example.com", 443, "cc", "2026-01-01T00:00:00.000000+00:00", a);
    // The scans differ in agent and day but not in fingerprint, so two servings still give one
    // entry and the kind "one".
    add_scan("same.example.com", 443, "cc", "2026-01-02T00:00:00.000000+00:00", c2);
    // A scan without a fingerprint gives no served entry.
    hr::ensure(pool(), "blank.example.com", "scan");
    add_scan("blank.example.com", 443, std::nullopt, "2026-01-01T00:00:00.000000+00:00", a);

    auto idx = c::RenewalGroupIndex::load_with_evidence(pool());
    EXPECT_EQ(idx.per_serving_fingerprints["split.example.com"],
              (std::vector<std::string>{"sha256:aa", "sha256:bb"}));
    EXPECT_EQ(idx.per_serving_fingerprints["same.example.com"],
              (std::vector<std::string>{"sha256:cc"}));
    EXPECT_EQ(idx.served_fingerprints.count("blank.example.com"), 0u);
    EXPECT_EQ(idx.served_evidence("split.example.com").kind, c::ServedEvidence::Kind::many);
    EXPECT_EQ(idx.served_evidence("same.example.com").kind, c::ServedEvidence::Kind::one);
}

TEST_F(IndexEvidence, CompanionReads) {
    // The name is trimmed and lower-cased, and a host without any stored rows still forms a group
    // of its own instead of an empty result.
    EXPECT_EQ(c::renewal_group_hostnames(pool(), " Lonely.Example.ORG "),
              (std::vector<std::string>{"lonely.example.org"}));

    // Targets of an identity's observations that scanned the name.
    identity("sha256:t", "app.example.com");
    // All three observations share the identity, so the scans below decide: t-scan and t-ack
    // scanned app.example.com, t-other scanned a different name and is left out. The observation's
    // source makes no difference, and the mixed-case scan name still matches.
    observation("o-scan", "sha256:t", "agent_scan", std::nullopt,
                "2026-03-01T00:00:00.000000+00:00", {}, {}, "t-scan");
    observation("o-ack", "sha256:t", "renewal_ack", std::nullopt,
                "2026-01-01T00:00:00.000000+00:00", {}, {}, "t-ack");
    observation("o-other", "sha256:t", "agent_scan", std::nullopt,
                "2026-04-01T00:00:00.000000+00:00", {}, {}, "t-other");
    add_scan("App.Example.com", 443, "t", "2026-01-01T00:00:00.000000+00:00", {}, "external", {},
             "t-scan");
    add_scan("app.example.com", 443, "t", "2026-01-01T00:00:00.000000+00:00", {}, "external", {},
             "t-ack");
    add_scan("other.example.com", 443, "t", "2026-01-01T00:00:00.000000+00:00", {}, "external", {},
             "t-other");
    EXPECT_EQ(c::observation_targets_for_hostname(pool(), "sha256:t", "app.example.com"),
              (std::vector<std::string>{"t-ack", "t-scan"}));

    // Hosts one label under the wildcard's suffix, serving that wildcard.
    for (const auto& [subject, hosts] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"*.example.net", {"a.example.net", "b.c.example.net", "example.net"}},
             {"*.my_zone.net", {"a.my_zone.net", "a.myxzone.net"}}}) {
        // Dropping the leading "*." gives a fingerprint shared by the identity and its scans:
        // "*.example.net" becomes "sha256:example.net". All listed hosts thus serve the wildcard,
        // and only their names can exclude them.
        auto key = "sha256:" + subject.substr(2);
        identity(key, subject);
        for (const auto& h : hosts) {
            hr::ensure(pool(), h, "scan");
            add_scan(h, 443, subject.substr(2), "2026-01-01T00:00:00.000000+00:00");
        }
    }
    // b.c.example.net has one label too many, and example.net has none before the suffix.
    EXPECT_EQ(
        c::hosts_serving_wildcard_lineage(pool(), c::like_escape(".example.net"), "*.example.net"),
        (std::vector<std::string>{"a.example.net"}));
    // In a LIKE pattern an underscore matches any single character, so an unescaped ".my_zone.net"
    // would also accept a.myxzone.net. The escape makes it literal.
    EXPECT_EQ(
        c::hosts_serving_wildcard_lineage(pool(), c::like_escape(".my_zone.net"), "*.my_zone.net"),
        (std::vector<std::string>{"a.my_zone.net"}));
}

// A scan row whose certificate information is blank or not JSON is no
// evidence for its own host and changes nothing for any other host.
TEST_F(IndexEvidence, UnreadableCertInfoCostsOnlyItsOwnHost) {
    auto agent = add_agent("a");
    for (const char* host : {"good.example.com", "other.example.com", "bad.example.com"}) {
        hr::ensure(pool(), host, "scan");
        sv::upsert_from_scan(pool(), host, 443, agent, "2026-01-01T00:00:00+00:00");
    }
    identity("sha256:g1", "good.example.com");
    observation("obs-g1", "sha256:g1", "agent_discovery", "/etc/ssl/good.pem",
                "2025-12-01T00:00:00.000000+00:00", agent, "2026-01-01T00:00:00.000000+00:00");
    add_scan("good.example.com", 443, "g1", "2026-01-01T00:00:00.000000+00:00", agent);
    add_scan("other.example.com", 443, "o1", "2026-01-01T00:00:00.000000+00:00", agent);
    // Dated before the unreadable rows added later, so a read that simply takes the newest row
    // would meet one of those and lose this fingerprint.
    add_scan("bad.example.com", 443, "b1", "2025-06-01T00:00:00.000000+00:00", agent);

    // Joins the answers of several separate reads about one host into a string: group names,
    // fingerprints, evidence kind, served subject, fleet verdict, proof state and service rows.
    // Comparing two such strings catches a change in any of them, and "-" keeps an absent value
    // visible. The host needs a hostname record.
    const auto answers = [&](const std::string& host) {
        std::string out;
        for (const auto& h : c::renewal_group_hostnames(pool(), host)) out += h + ",";
        auto idx = c::RenewalGroupIndex::load_with_evidence(pool());
        for (const auto& fp : idx.per_serving_fingerprints[host]) out += fp + ",";
        out += std::to_string(static_cast<int>(idx.served_evidence(host).kind)) + ";";
        if (auto names = db::certificates::served_certificate_names(pool(), host))
            out += names->subject;
        const auto rec = hr::get_by_hostname(pool(), host);
        out += ";" + inv::fleet_asset_row_from_hostname_record(pool(), *rec)
                         .serving_divergence.value_or("-");
        out += ";" + hr::effective_proof_state(pool(), *rec);
        for (const auto& row : inv::list_manage_service_rows_for_hostnames(pool(), {host}))
            out += ";" + row.served_fingerprint.value_or("-") + ";" +
                   row.serving_divergence.value_or("-");
        return out;
    };
    // Taken before the unreadable rows exist, as the baseline for the comparison at the end.
    const auto good = answers("good.example.com");
    const auto other = answers("other.example.com");
    // Makes sure the baseline holds real evidence; two equally empty answers would otherwise pass
    // as unchanged.
    EXPECT_NE(good.find("sha256:g1"), std::string::npos) << good;

    // Newer rows for bad.example.com: one blank, one malformed, one an array.
    for (const char* info : {"", "{not json", "[1,2]"})
        exec(
            "INSERT INTO scans (id, target_id, agent_id, scan_type, cert_info, scanned_at,"
            " hostname, port, vantage) VALUES ($1, 't-bad', $2::uuid, 'network_probe', $3,"
            " '2026-02-01T00:00:00.000000+00:00', 'bad.example.com', 443, 'external')",
            db::store_support::new_uuid(), agent, std::string(info));
    EXPECT_EQ(answers("good.example.com"), good);
    EXPECT_EQ(answers("other.example.com"), other);
    // The bad host keeps the evidence of its older readable scan.
    EXPECT_NE(answers("bad.example.com").find("sha256:b1"), std::string::npos)
        << answers("bad.example.com");
}

namespace {

// A load large enough to make its anchors on several threads keeps every
// anchor, in identity-key order, each with its own representative row.
TEST_F(IndexEvidence, ALargeLoadKeepsEveryAnchorInOrderWithItsOwnRow) {
    // The keys are md5 values, so key order has nothing to do with insertion order. Every seventh
    // certificate is expired: 2857 of 20000, leaving 17143 valid. The SAN list repeats the
    // subject, so each anchor must end up with one name, not two.
    exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
        " subject, issuer, not_before, not_after, sans) SELECT 'sha256:' || md5('k' || g),"
        " 'sha256:' || md5('k' || g), 'sha256:' || md5('k' || g), to_hex(g),"
        " 'h' || g || '.example.com', 'CN=CA', '2025-01-01T00:00:00+00:00',"
        " CASE WHEN g % 7 = 0 THEN '2020-01-01T00:00:00+00:00' ELSE '2099-01-01T00:00:00+00:00'"
        " END, '[\"h' || g || '.example.com\"]' FROM generate_series(1, 20000) g");
    // One observation per identity, with the same number in its id, so a representative row
    // attached to the wrong anchor shows up as a wrong id.
    exec(
        "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
        " identity_key) SELECT 'o' || g, 't' || g, 'agent_discovery',"
        " '2026-01-01T00:00:00+00:00', 'sha256:' || md5('k' || g)"
        " FROM generate_series(1, 20000) g");
    // The expected order comes from the database itself. The expiry test compares text: "2020-…"
    // sorts before "2026" and "2099-…" after it.
    const auto rows = exec(
        "SELECT ci.identity_key, o.id, ci.subject, ci.not_after < '2026' AS expired"
        " FROM cert_identities ci JOIN certificate_observations o"
        " ON o.identity_key = ci.identity_key ORDER BY ci.identity_key");
    for (const bool aware : {true, false}) {
        const auto idx = c::RenewalGroupIndex::load_inner(pool(), aware);
        // Counts the anchors matched so far. It does not advance for rows that are skipped, so the
        // plain load is compared against the valid certificates alone.
        std::size_t at = 0;
        for (const auto& row : rows) {
            // Plain loads leave expired certificates out.
            if (!aware && row[3].as<bool>()) continue;
            // Must stop the test before the access below, which would read past the end if the
            // load had lost anchors.
            ASSERT_LT(at, idx.anchors.size());
            const auto& a = idx.anchors[at++];
            // Stops at the first wrong key, since one missing or misplaced anchor would shift the
            // comparisons after it.
            ASSERT_EQ(a.identity_key, row[0].as<std::string>()) << aware;
            EXPECT_EQ(a.names, std::vector<std::string>{row[2].as<std::string>()});
            EXPECT_EQ(a.valid, !row[3].as<bool>());
            if (aware) {
                ASSERT_TRUE(a.cert);
                EXPECT_EQ(a.cert->id, row[1].as<std::string>());
                EXPECT_EQ(a.cert->subject, row[2].as<std::string>());
            }
        }
        // The loop proves that no expected anchor is missing; this proves that there are none left
        // over.
        EXPECT_EQ(at, idx.anchors.size()) << aware;
    }
}

// Whether an anchor was delivered holds in every batch a whole load reads:
// every third certificate's serial was issued by a renewal.
TEST_F(IndexEvidence, DeliveredHoldsForEveryAnchorOfALargeLoad) {
    exec(
        "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
        " subject, issuer, not_before, not_after, sans) SELECT 'sha256:' || md5('k' || g),"
        " 'sha256:' || md5('k' || g), 'sha256:' || md5('k' || g), to_hex(g),"
        " 'h' || g || '.example.com', 'CN=CA', '2025-01-01T00:00:00+00:00',"
        " '2099-01-01T00:00:00+00:00', NULL FROM generate_series(1, 20000) g");
    // The DER serial is offset by 4096 from the identity's own: certificate 3 has serial "3" but
    // DER serial "1003". The renewals below carry the DER form.
    exec(
        "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
        " identity_key, serial_der_hex) SELECT 'o' || g, 't' || g, 'agent_discovery',"
        " '2026-01-01T00:00:00+00:00', 'sha256:' || md5('k' || g), to_hex(4096 + g)"
        " FROM generate_series(1, 20000) g");
    // The series 3, 6, … 19998 gives 6666 renewals, each with the DER serial of the observation of
    // the same number.
    exec(
        "INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port,"
        " issued_serial) SELECT md5('r' || g)::uuid, 't' || g, 'acme', 'closed', canonical_now(),"
        " 'h' || g || '.example.com', 443, to_hex(4096 + g) FROM generate_series(3, 20000, 3) g");
    // Recovers the number from the observation id, "o3" giving 3, so the expected flag comes from
    // the numbering and not from the renewals table.
    const auto rows = exec(
        "SELECT ci.identity_key, substr(o.id, 2)::int % 3 = 0 FROM cert_identities ci"
        " JOIN certificate_observations o ON o.identity_key = ci.identity_key"
        " ORDER BY ci.identity_key");
    const auto idx = c::RenewalGroupIndex::load_inner(pool(), true);
    // Equal sizes are required before the loop, which uses one index for both lists.
    ASSERT_EQ(idx.anchors.size(), rows.size());
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < idx.anchors.size(); ++i) {
        ASSERT_EQ(idx.anchors[i].identity_key, rows[i][0].as<std::string>());
        EXPECT_EQ(idx.anchors[i].delivered, rows[i][1].as<bool>()) << i;
        delivered += idx.anchors[i].delivered;
    }
    // 20000 / 3 rounded down. The total also guards against the flag being false throughout.
    EXPECT_EQ(delivered, 6666u);
}

}  // namespace
