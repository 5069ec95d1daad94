/*
 * Checks the renewal group index against rows in a store: which observation stands for an
 * identity, what is gathered from its other observations, and whether a partial refresh equals a
 * fresh load. The first test writes identities with competing observations and compares a load
 * that keeps the chosen row with a plain one. The second builds one index, changes the store in
 * steps and refreshes just the keys and hosts named for that step. After each step the index and a
 * newly loaded one are turned into text and compared. The steps build on each other, so a mistake
 * left by an early refresh can also surface later.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "db/renewals/renewal_group_index.hpp"
#include "db/inventory/fixture.hpp"

namespace c = db::certificates;

namespace {

// One observation row. The cases fill it by position and leave off trailing fields, so the order
// of members matters and a new one belongs at the end with a default.
struct Obs {
    std::string id;
    std::optional<std::string> source;
    std::string discovered_at;
    std::optional<std::string> path;
    bool path_retired = false;
    std::optional<std::string> ari;
    bool revoked = false;
};

// Here chosen is the id of the observation that should represent the identity, while ari and
// revoked are expected for the identity as a whole and may come from another observation.
struct Case {
    std::string identity;
    std::vector<Obs> observations;
    std::string chosen;
    std::optional<std::string> ari;
    bool revoked;
};

class GroupIndexLoad : public invtest::StoreTest {
  protected:
    // Writes an identity and its observations. The key doubles as fingerprint and serial, and the
    // expiry lies far ahead, so an anchor can become invalid here through revocation alone.
    void identity(const std::string& key, const std::vector<Obs>& obs) {
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
            " not_before, not_after) VALUES ($1, $1, $1, $1 || '.example.com', 'CN=CA',"
            " '2025-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00')",
            key);
        // The observation's id is also used as its target, which puts each sighting on a target of
        // its own. A retired path keeps its text and gets a retirement time.
        for (const auto& o : obs)
            exec(
                "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
                " cert_file_path, cert_file_path_retired_at, ari_cert_id, revoked, identity_key)"
                " VALUES ($1, $1, $2, $3, $4, $5, $6, $7, $8)",
                o.id, o.source, o.discovered_at, o.path,
                o.path_retired ? std::optional<std::string>("2026-05-01T00:00:00+00:00")
                               : std::nullopt,
                o.ari, o.revoked, key);
    }
};

}  // namespace

TEST_F(GroupIndexLoad, RepresentativeObservationAndIdentityWideColumns) {
    const std::string jan = "2026-01-01T00:00:00+00:00", feb = "2026-02-01T00:00:00+00:00",
                      mar = "2026-03-01T00:00:00+00:00", apr = "2026-04-01T00:00:00+00:00";
    // Each case drops the rule that decided the one before. In "ack" the chosen row has no ARI id
    // and is not revoked, yet ari-3 and true are expected from ack-live: its live file outranks
    // the newer ack-scan with ari-1. In "tie" the smaller id is chosen, and ari-b still comes from
    // the other row.
    const Case cases[] = {
        // A renewal acknowledgement wins over newer and live-file sightings.
        {"ack",
         {{"ack-scan", "agent_scan", mar, {}, false, "ari-1"},
          {"ack-renewal", "renewal_ack", jan},
          {"ack-live", "agent_discovery", feb, "/etc/ssl/a.pem", false, "ari-3", true}},
         "ack-renewal",
         "ari-3",
         true},
        // Then a live file path wins over newer sightings without one or with a retired one.
        {"live",
         {{"live-scan", "agent_scan", mar},
          {"live-file", "agent_discovery", feb, "/etc/ssl/l.pem"},
          {"live-retired", "agent_discovery", apr, "/etc/ssl/r.pem", true}},
         "live-file",
         std::nullopt,
         false},
        // Then the newest; a NULL source ranks as any other source.
        {"newest",
         {{"newest-a", std::nullopt, jan}, {"newest-b", "probe", feb}},
         "newest-b",
         std::nullopt,
         false},
        // Then the smallest id.
        {"tie",
         {{"tie-b", "probe", jan, {}, false, "ari-b"}, {"tie-a", "probe", jan}},
         "tie-a",
         "ari-b",
         false},
    };
    for (const auto& tc : cases) identity(tc.identity, tc.observations);
    // Has no observations, so it must not appear among the anchors; the size check below counts on
    // that.
    identity("unobserved", {});

    // The sweep's load keeps the representative row; a plain one names the same anchors.
    auto idx = c::RenewalGroupIndex::load_with_evidence(pool());
    const auto plain = c::RenewalGroupIndex::load(pool());
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(plain.anchors.size(), idx.anchors.size());
    for (std::size_t i = 0; i < idx.anchors.size(); ++i) {
        EXPECT_EQ(plain.anchors[i].identity_key, idx.anchors[i].identity_key);
        EXPECT_EQ(plain.anchors[i].valid, idx.anchors[i].valid);
        EXPECT_EQ(plain.anchors[i].names, idx.anchors[i].names);
        EXPECT_EQ(plain.anchors[i].fingerprint_sha256, idx.anchors[i].cert->fingerprint_sha256);
        // The plain load leaves the row out, so code that reads cert must work on an index loaded
        // with evidence. The fingerprint is on the anchor itself and available either way.
        EXPECT_EQ(plain.anchors[i].cert, nullptr);
    }
    // The map points into idx.anchors, so that list must not change while the map is in use.
    std::map<std::string, const c::AnchorCert*> by_key;
    for (const auto& a : idx.anchors) by_key[a.identity_key] = &a;
    EXPECT_EQ(by_key.size(), std::size(cases));  // an identity without sightings is left out
    for (const auto& tc : cases) {
        ASSERT_TRUE(by_key.count(tc.identity)) << tc.identity;
        const auto& a = *by_key[tc.identity];
        ASSERT_NE(a.cert, nullptr);
        EXPECT_EQ(a.cert->id, tc.chosen) << tc.identity;
        EXPECT_EQ(a.cert->ari_cert_id, tc.ari) << tc.identity;
        EXPECT_EQ(a.cert->revoked, tc.revoked) << tc.identity;
        // A revocation seen on one observation makes the whole anchor invalid, but the anchor
        // stays in the index.
        EXPECT_EQ(a.valid, !tc.revoked) << tc.identity;
    }
    // Anchors come in identity-key order, which settles complete ties.
    for (std::size_t i = 1; i < idx.anchors.size(); ++i)
        EXPECT_LT(idx.anchors[i - 1].identity_key, idx.anchors[i].identity_key);
}

namespace {

// What an index answers, as one text: its anchors in order, its served and
// renewed names, and every tracked name's anchor and groups.
std::string answers(const c::RenewalGroupIndex& idx) {
    std::string out;
    // The anchors are written in the order they stand, so a refresh that puts one in the wrong
    // place shows up as a difference.
    for (const auto& a : idx.anchors) {
        out += a.identity_key + " " + a.fingerprint_sha256.value_or("-") + " " +
               std::to_string(a.not_after.secs.time_since_epoch().count()) + " " +
               (a.valid ? "valid" : "invalid") + (a.installed ? " installed" : "") + ":";
        for (const auto& n : a.names) out += " " + n;
        out += "\n";
    }
    // Copied into ordered containers, here and below, so that the text depends on the contents and
    // not on the order in which the index happens to hold them.
    std::map<std::string, std::string> served(idx.served_fingerprints.begin(),
                                              idx.served_fingerprints.end());
    for (const auto& [h, fp] : served) out += "served " + h + " " + fp + "\n";
    std::set<std::string> renewed(idx.own_name_renewals.begin(), idx.own_name_renewals.end());
    for (const auto& h : renewed) out += "renewed " + h + "\n";
    // A new resolver is made for each call, so the groups are worked out from the index as it is
    // now.
    c::GroupResolver resolver(idx);
    for (const auto& h : idx.tracked_hostnames) {
        const auto* anchor = idx.anchor_for(h);
        // A tracked name without an anchor is written as "-", so losing an anchor changes the text
        // as well.
        out += h + " -> " + (anchor ? anchor->identity_key : "-") + " |";
        for (const auto& n : resolver.group_for(h)) out += " " + n;
        out += " |";
        for (const auto& n : resolver.mutual_group_for(h)) out += " " + n;
        out += "\n";
    }
    return out;
}

}  // namespace

// A refresh of some identities and hosts answers as a whole load made then,
// whether the identities keep their names (replaced where they stand), change
// them, come, go or were never anchored.
TEST_F(GroupIndexLoad, ARefreshAnswersAsAWholeLoad) {
    // The parameters are not in the order of the placeholders: $3 is the expiry and $4 the names.
    // The SHA-256 column is the key behind a prefix, which lets the scan in the first step refer
    // to the certificate simply as "kb".
    const auto cert = [&](const std::string& key, const std::string& subject,
                          const std::string& sans, const std::string& not_after) {
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial,"
            " subject, issuer, not_before, not_after, sans) VALUES ($1, $1, 'sha256:' || $1, $1,"
            " $2, 'CN=CA', '2025-01-01T00:00:00+00:00', $3, $4)",
            key, subject, not_after, sans);
    };
    const auto seen = [&](const std::string& key, const std::string& target) {
        exec(
            "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
            " identity_key) VALUES ($1 || '-' || $2, $2, 'agent_discovery',"
            " '2026-01-01T00:00:00+00:00', $1)",
            key, target);
    };
    const std::string far = "2099-01-01T00:00:00+00:00";
    for (const auto* h : {"a.example.com", "b.example.com", "c.example.com", "*.w.example.com",
                          "x.w.example.com", "y.w.example.com"})
        add_hostname_record(h);
    cert("ka", "a.example.com", R"(["a.example.com", "b.example.com"])", far);
    seen("ka", "ta");
    // At first kb expires before ka, which also covers b.example.com. The first step moves kb from
    // 2098-01 to 2099-06, past ka's 2099-01, so the order of the two by expiry turns round.
    cert("kb", "b.example.com", R"(["b.example.com"])", "2098-01-01T00:00:00+00:00");
    seen("kb", "tb");
    cert("kc", "c.example.com", R"(["c.example.com"])", far);
    seen("kc", "tc");
    cert("kw", "*.w.example.com", R"(["*.w.example.com"])", far);
    seen("kw", "tw");
    cert("kx", "x.w.example.com", R"(["x.w.example.com"])", far);
    seen("kx", "tx");
    cert("kn", "never.example.com", R"(["never.example.com"])", far);  // never observed

    // One moment is used for the refreshes and the loads alike; with separate clock readings the
    // two sides could disagree on what has expired.
    const auto now = std::chrono::system_clock::now();
    auto idx = c::RenewalGroupIndex::load_inner(pool(), false, now);
    // The SQL changes the store, and keys and hosts tell the refresh where to look: keys for
    // changed identities or observations, hosts for names touched by a scan or a renewal.
    struct Step {
        std::string what;
        std::vector<std::string> sql;
        std::vector<std::string> keys, hosts;
    };
    // Some steps also name something that did not change, such as kn, kx or b.example.com, and
    // refreshing those must do no harm. The last step stores the host as C.example.com and
    // refreshes it in lower case.
    const std::vector<Step> steps{
        {"names kept: a later expiry, a revocation, a new served certificate",
         {"UPDATE cert_identities SET not_after = '2099-06-01T00:00:00+00:00' WHERE identity_key"
          " = 'kb'",
          "UPDATE certificate_observations SET revoked = true WHERE identity_key = 'kc'",
          "INSERT INTO scans (id, target_id, scan_type, cert_info, scanned_at, hostname, port,"
          " vantage) VALUES ('s1', 'tb', 'network_probe', '{\"fingerprint_sha256\":\"kb\"}',"
          " '2026-02-01T00:00:00.000000+00:00', 'a.example.com', 443, 'external')"},
         {"kb", "kc", "kn"},
         {"a.example.com"}},
        {"names changed", {"UPDATE cert_identities SET sans = '[\"c.example.com\", \"y.w.example.com\"]'"
          " WHERE identity_key = 'kc'"},
         {"kc"},
         {}},
        {"an identity comes", {"INSERT INTO cert_identities (identity_key, fingerprint, serial,"
          " subject, issuer, not_before, not_after, sans) VALUES ('kd', 'kd', 'kd',"
          " '*.w.example.com', 'CN=CA', '2025-01-01T00:00:00+00:00', '2099-09-01T00:00:00+00:00',"
          " '[\"*.w.example.com\", \"a.example.com\"]')",
          "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
          " identity_key) VALUES ('kd-td', 'td', 'agent_discovery', '2026-01-01T00:00:00+00:00',"
          " 'kd')"},
         {"kd"},
         {}},
        {"an identity goes", {"UPDATE cert_identities SET not_after = '2020-01-01T00:00:00+00:00'"
          " WHERE identity_key = 'ka'"},
         {"ka", "kx"},
         {}},
        {"a name renewed under its own name",
         {"INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port) VALUES"
          " (gen_random_uuid(), 'tc', 'acme', 'closed', '2026-01-01T00:00:00+00:00',"
          " 'C.example.com', 443)"},
         {},
         {"c.example.com", "b.example.com"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& sql : step.sql) exec(sql);
        // Runs after the step's SQL, since it reads the store's new state. The index is carried
        // over from step to step and not loaded again.
        idx.refresh(pool(), step.keys, step.hosts, now);
        EXPECT_EQ(answers(idx), answers(c::RenewalGroupIndex::load_inner(pool(), false,
                                                                          now)));
    }
}
