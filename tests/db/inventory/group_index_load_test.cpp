/*
 * Seeds identities and their observations straight into the tables, loads the renewal group index
 * from them in two ways and compares the results. The load with evidence must attach one
 * representative observation to an anchor, while the ARI id and the revoked flag are gathered over
 * all observations of the identity. The plain load must give the same anchors in the same order,
 * without the attached row. One table of cases supplies both the seeded rows and the expected
 * answers.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/renewals/renewal_group_index.hpp"
#include "fixture.hpp"

namespace c = db::certificates;

namespace {

// Cases fill this by position, so the order of the members matters. Those left off at the end keep
// their defaults: no path, not retired, no ARI id, not revoked.
struct Obs {
    std::string id;
    std::optional<std::string> source;
    std::string discovered_at;
    std::optional<std::string> path;
    bool path_retired = false;
    std::optional<std::string> ari;
    bool revoked = false;
};

// The chosen id names one observation, but ari and revoked belong to the whole identity and may
// come from other rows: in "ack" the chosen renewal has neither, yet ari-3 and true are expected.
struct Case {
    std::string identity;
    std::vector<Obs> observations;
    std::string chosen;
    std::optional<std::string> ari;
    bool revoked;
};

class GroupIndexLoad : public invtest::StoreTest {
  protected:
    // The far-off not_after keeps expiry out of the outcome, so an anchor's valid flag turns on
    // revocation alone.
    void identity(const std::string& key, const std::vector<Obs>& obs) {
        exec(
            "INSERT INTO cert_identities (identity_key, fingerprint, serial, subject, issuer,"
            " not_before, not_after) VALUES ($1, $1, $1, $1 || '.example.com', 'CN=CA',"
            " '2025-01-01T00:00:00+00:00', '2099-01-01T00:00:00+00:00')",
            key);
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
    // In "ack" the newest ARI id is ari-1 of March, yet ari-3 of February is expected: its row has
    // a live file and so ranks higher.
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
    identity("unobserved", {});

    // The sweep's load keeps the representative row; a plain one names the same anchors.
    auto idx = c::RenewalGroupIndex::load_with_evidence(pool());
    const auto plain = c::RenewalGroupIndex::load(pool());
    // Stops on a mismatch, since the loop below indexes both vectors with one counter.
    ASSERT_EQ(plain.anchors.size(), idx.anchors.size());
    for (std::size_t i = 0; i < idx.anchors.size(); ++i) {
        EXPECT_EQ(plain.anchors[i].identity_key, idx.anchors[i].identity_key);
        EXPECT_EQ(plain.anchors[i].valid, idx.anchors[i].valid);
        EXPECT_EQ(plain.anchors[i].names, idx.anchors[i].names);
        EXPECT_EQ(plain.anchors[i].fingerprint_sha256, idx.anchors[i].cert->fingerprint_sha256);
        EXPECT_EQ(plain.anchors[i].cert, nullptr);
    }
    // The pointers lead into idx.anchors, which must stay unchanged while the map is in use.
    std::map<std::string, const c::AnchorCert*> by_key;
    for (const auto& a : idx.anchors) by_key[a.identity_key] = &a;
    EXPECT_EQ(by_key.size(), std::size(cases));  // an identity without sightings is left out
    for (const auto& tc : cases) {
        // Checked before the lookup, because operator[] would insert a null pointer for a missing
        // key.
        ASSERT_TRUE(by_key.count(tc.identity)) << tc.identity;
        const auto& a = *by_key[tc.identity];
        ASSERT_NE(a.cert, nullptr);
        EXPECT_EQ(a.cert->id, tc.chosen) << tc.identity;
        EXPECT_EQ(a.cert->ari_cert_id, tc.ari) << tc.identity;
        EXPECT_EQ(a.cert->revoked, tc.revoked) << tc.identity;
        EXPECT_EQ(a.valid, !tc.revoked) << tc.identity;
    }
    // Anchors come in identity-key order, which settles complete ties.
    for (std::size_t i = 1; i < idx.anchors.size(); ++i)
        EXPECT_LT(idx.anchors[i - 1].identity_key, idx.anchors[i].identity_key);
}
