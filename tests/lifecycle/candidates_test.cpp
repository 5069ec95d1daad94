// Renewal candidates: which armed endpoints enter the renewal phase, under
// which name, port and target, and what the sweep counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/scans.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "lifecycle/candidates.hpp"
#include "support/store_test.hpp"

namespace {

using lifecycle::choose_renewal_port;
using lifecycle::choose_target_id;

TEST(RenewalCandidateRules, PortChoice) {
    struct Case {
        std::vector<std::int32_t> public_endpoints;
        std::optional<std::int32_t> scanned;
        std::int32_t expected;
    };
    const Case cases[] = {
        {{443, 8443}, 8443, 8443},  // the scanned port is public
        {{443, 8443}, 9443, 443},   // not public: the first public port
        {{}, 9443, 9443},           // no public ports: the scan
        {{}, std::nullopt, 443},   {{8443}, std::nullopt, 8443},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_renewal_port(c.public_endpoints, c.scanned), c.expected)
            << "scanned " << c.scanned.value_or(-1);
}

TEST(RenewalCandidateRules, TargetChoice) {
    EXPECT_EQ(choose_target_id("A", {"B", "A"}, "h.example", 443), "A");
    EXPECT_EQ(choose_target_id("A", {"B"}, "h.example", 443), "B");
    EXPECT_EQ(choose_target_id("A", {}, "h.example", 443), "A");
    EXPECT_EQ(choose_target_id(std::nullopt, {"B", "C"}, "h.example", 443), "B");
    EXPECT_EQ(choose_target_id(std::nullopt, {}, "h.example", 8443),
              db::scans::synthetic_target_id("h.example", 8443));
}

TEST(RenewalCandidateRules, GroupKeyIgnoresOrderAndCase) {
    auto a = lifecycle::certificate_group_key("B.example", R"(["a.example"," b.example "])");
    auto b = lifecycle::certificate_group_key("a.example", R"(["B.EXAMPLE","a.example"])");
    EXPECT_EQ(a, "a.example,b.example");
    EXPECT_EQ(a, b);
    // SANs that are not a list of names leave the subject alone.
    EXPECT_EQ(lifecycle::certificate_group_key("One.example", R"({"x":1})"), "one.example");
    EXPECT_EQ(lifecycle::certificate_group_key("one.example", std::nullopt), "one.example");
}

class Candidates : public testsupport::StoreTest {
  public:
    std::string armed(const std::string& host, const std::string& fleet_state = "fleet_autopilot") {
        auto id = add_hostname_record(host, fleet_state);
        exec("UPDATE hostname_records SET autopilot_enabled = 1 WHERE id = $1", id);
        return id;
    }
    std::string cert(const std::string& subject, const Opt& sans = {},
                     const std::string& target = "t-cert") {
        CertSpec c;
        c.subject = subject;
        c.sans = sans;
        c.target_id = target;
        c.serial = "0" + std::to_string(++serial_);
        return add_cert(c);
    }
    const lifecycle::RenewalCandidate* find(const lifecycle::RenewalCandidateSet& set,
                                            const std::string& host) {
        for (const auto& c : set.candidates)
            if (c.hostname == host) return &c;
        return nullptr;
    }

  private:
    int serial_ = 0;
};

TEST_F(Candidates, CountsAndSkips) {
    armed("*.wild.example");
    armed("glass.example", "fleet_break_glass");
    cert("glass.example");
    armed("bare.example");  // no certificate covers it
    armed("a.example");
    armed("b.example");
    cert("a.example", R"(["a.example","b.example"])");
    armed("single.example");
    cert("single.example");
    add_hostname_record("off.example");  // not armed
    cert("off.example");

    auto set = lifecycle::resolve_renewal_candidates(pool());
    EXPECT_EQ(set.endpoints_considered, 6u);
    EXPECT_EQ(set.wildcard_skipped, 1u);
    EXPECT_EQ(set.no_anchor_certificate, 1u);
    // a and b share one certificate: one unit.
    EXPECT_EQ(set.units, 2u);
    std::vector<std::string> hosts;
    for (const auto& c : set.candidates) hosts.push_back(c.hostname);
    EXPECT_EQ(hosts, (std::vector<std::string>{"a.example", "b.example", "single.example"}));
    EXPECT_EQ(find(set, "a.example")->group_key, "a.example,b.example");
    EXPECT_EQ(find(set, "b.example")->group_key, "a.example,b.example");
}

TEST_F(Candidates, NoArmedEndpointsGiveAnEmptySet) {
    cert("idle.example");
    add_hostname_record("idle.example");
    auto set = lifecycle::resolve_renewal_candidates(pool());
    EXPECT_TRUE(set.candidates.empty());
    EXPECT_EQ(set.endpoints_considered, 0u);
    EXPECT_EQ(set.units, 0u);
}

// With nothing armed a sweep loads no renewal-group index; the first armed
// record brings the load back.
TEST_F(Candidates, NothingArmedLoadsNoIndex) {
    cert("idle.example");
    const auto id = add_hostname_record("idle.example");
    const auto loads = db::certificates::RenewalGroupIndex::loads_so_far();
    EXPECT_TRUE(lifecycle::resolve_renewal_candidates(pool()).candidates.empty());
    EXPECT_EQ(db::certificates::RenewalGroupIndex::loads_so_far(), loads);
    exec("UPDATE hostname_records SET autopilot_enabled = 1 WHERE id = $1", id);
    const auto set = lifecycle::resolve_renewal_candidates(pool());
    EXPECT_EQ(db::certificates::RenewalGroupIndex::loads_so_far(), loads + 1);
    ASSERT_EQ(set.candidates.size(), 1u);
    EXPECT_EQ(set.candidates[0].hostname, "idle.example");
}

TEST_F(Candidates, PortAndTargetOfTheCandidate) {
    auto id = armed("port.example");
    exec("UPDATE hostname_records SET public_endpoints = ARRAY[443, 8443] WHERE id = $1", id);
    cert("port.example", {}, "t-anchor");
    add_scan("port.example", 9443, {}, "2026-01-01T00:00:00+00:00");
    add_scan("port.example", 8443, {}, "2026-01-02T00:00:00+00:00");
    auto set = lifecycle::resolve_renewal_candidates(pool());
    ASSERT_EQ(set.candidates.size(), 1u);
    const auto& c = set.candidates[0];
    EXPECT_EQ(c.port, 8443);
    EXPECT_EQ(c.target_id, "t-anchor");
    EXPECT_EQ(c.record.id, id);
    EXPECT_EQ(c.cert.subject, "port.example");
}

TEST_F(Candidates, EachEndpointGetsThePortOfItsOwnNewestScan) {
    // The ports of all endpoints come from one read: a scan of one name must
    // not leak into another, and the newest scan of each decides.
    struct Case {
        std::string host;
        std::vector<std::pair<int, std::string>> scans;  // port, scanned at
        std::int32_t port;
    };
    const std::vector<Case> cases{
        {"p1.example", {{8443, "2026-01-01"}, {9443, "2026-01-03"}}, 9443},
        {"p2.example", {{7443, "2026-01-02"}}, 7443},
        {"p3.example", {}, 443},
        {"p4.example", {{6443, "2026-01-05"}, {5443, "2026-01-04"}}, 6443},
    };
    for (const auto& c : cases) {
        // No public ports declared: the scan alone decides.
        exec("UPDATE hostname_records SET public_endpoints = '{}' WHERE id = $1", armed(c.host));
        cert(c.host, {}, "t-" + c.host);
        for (const auto& [port, at] : c.scans) add_scan(c.host, port, {}, at + "T00:00:00+00:00");
    }
    const auto set = lifecycle::resolve_renewal_candidates(pool());
    for (const auto& c : cases) {
        const auto* got = find(set, c.host);
        ASSERT_NE(got, nullptr) << c.host;
        EXPECT_EQ(got->port, c.port) << c.host;
    }
}

TEST_F(Candidates, FilesUnderTheSubjectOnlyWhenItIsLiveServed) {
    // alt is armed; its certificate's subject is main.
    armed("alt.example");
    cert("main.example", R"(["main.example","alt.example"])");

    // main unknown: the candidate stays at alt.
    auto set = lifecycle::resolve_renewal_candidates(pool());
    ASSERT_EQ(set.candidates.size(), 1u);
    EXPECT_EQ(set.candidates[0].hostname, "alt.example");

    // main tracked and live-served, autopilot off there: skipped, not counted.
    add_serving("main.example", 443, add_agent("edge-main"));
    set = lifecycle::resolve_renewal_candidates(pool());
    EXPECT_TRUE(set.candidates.empty());
    EXPECT_EQ(set.units, 0u);

    // Armed there too: both endpoints file under main, one unit.
    armed("main.example");
    set = lifecycle::resolve_renewal_candidates(pool());
    ASSERT_EQ(set.candidates.size(), 2u);
    for (const auto& c : set.candidates) {
        EXPECT_EQ(c.hostname, "main.example");
        EXPECT_EQ(c.record.hostname, "main.example");
    }
    EXPECT_EQ(set.units, 1u);

    // Unmanaged at main: back to the armed endpoint itself.
    exec("UPDATE hostname_records SET fleet_state = 'fleet_unmanaged' WHERE hostname = $1",
         std::string("main.example"));
    exec("UPDATE hostname_records SET autopilot_enabled = 0 WHERE hostname = $1",
         std::string("main.example"));
    set = lifecycle::resolve_renewal_candidates(pool());
    ASSERT_EQ(set.candidates.size(), 1u);
    EXPECT_EQ(set.candidates[0].hostname, "alt.example");
}

TEST_F(Candidates, BreakGlassAtTheFilingNameSkipsSilently) {
    armed("alt2.example");
    cert("main2.example", R"(["main2.example","alt2.example"])");
    add_serving("main2.example", 443, add_agent("edge-main2"));
    armed("main2.example", "fleet_break_glass");
    exec("UPDATE hostname_records SET fleet_state = 'fleet_break_glass' WHERE hostname = $1",
         std::string("main2.example"));
    auto set = lifecycle::resolve_renewal_candidates(pool());
    EXPECT_TRUE(set.candidates.empty());
    EXPECT_EQ(set.no_anchor_certificate, 0u);
    EXPECT_EQ(set.wildcard_skipped, 0u);
}

TEST_F(Candidates, TheSweepsReadsGiveWhatEachEndpointsOwnReadsGive) {
    // An estate varied in what decides the port and the target: public
    // ports or none, scans on several ports and at several times, scanned
    // names in another case, targets shared between names, certificates of
    // several names, and identities seen through more than one target.
    const std::vector<std::vector<std::int32_t>> public_ports{{443}, {443, 8443}, {}, {8443}};
    for (int i = 0; i < 24; ++i) {
        const auto host = "h" + std::to_string(i) + ".example";
        auto id = armed(host);
        std::string ports = "{";
        for (auto p : public_ports[i % public_ports.size()])
            ports += (ports.size() > 1 ? "," : "") + std::to_string(p);
        exec("UPDATE hostname_records SET public_endpoints = $2::int[] WHERE id = $1", id,
             ports + "}");
        // Every third certificate also names the next host.
        const Opt sans = i % 3 == 0
                             ? Opt("[\"" + host + "\",\"h" + std::to_string(i + 1) + ".example\"]")
                             : Opt();
        const auto anchor_target = i % 5 == 0 ? "t-shared" : "t-anchor-" + std::to_string(i);
        const auto obs = cert(host, sans, anchor_target);
        // A second sighting of the same certificate under another target.
        if (i % 4 != 3)
            exec(
                "INSERT INTO certificate_observations (id, target_id, source, discovered_at,"
                " identity_key) SELECT gen_random_uuid()::text, $2, $3, $4, identity_key"
                " FROM certificate_observations WHERE id = $1",
                obs, "t-seen-" + std::to_string(i), i % 4 == 0 ? "renewal_ack" : "agent_discovery",
                "2026-02-0" + std::to_string(1 + i % 9) + "T00:00:00+00:00");
        const auto scanned_as = i % 4 == 1 ? "H" + std::to_string(i) + ".Example" : host;
        for (int k = 0; k < i % 4; ++k)
            add_scan(scanned_as, k % 2 == 0 ? 443 : 8443 + k, {},
                     "2026-01-0" + std::to_string(1 + (i + k) % 7) + "T00:00:00+00:00", {},
                     "external", {},
                     std::string(k == 0   ? "t-seen-" + std::to_string(i)
                                 : k == 1 ? "t-other-" + std::to_string(i)
                                          : anchor_target));
    }

    // Counted, not resolved: a wildcard record and a name nothing covers.
    armed("*.wild.example");
    armed("bare.example");

    const auto swept = lifecycle::resolve_renewal_candidates(pool());
    const auto index = db::certificates::RenewalGroupIndex::load_inner(pool(), true);
    // The armed list resolved whole and in runs side by side (1: four runs).
    for (const std::size_t per_run : {0, 1, 10}) {
        const auto given = lifecycle::resolve_renewal_candidates(pool(), index, per_run);
        ASSERT_EQ(swept.candidates.size(), given.candidates.size()) << per_run;
        EXPECT_EQ(swept.units, given.units) << per_run;
        EXPECT_EQ(swept.endpoints_considered, given.endpoints_considered) << per_run;
        EXPECT_EQ(given.wildcard_skipped, 1u) << per_run;
        EXPECT_EQ(given.no_anchor_certificate, 1u) << per_run;
        for (std::size_t i = 0; i < swept.candidates.size(); ++i) {
            const auto& c = swept.candidates[i];
            const auto& g = given.candidates[i];
            EXPECT_EQ(c.hostname, g.hostname) << per_run;
            EXPECT_EQ(c.port, g.port) << c.hostname;
            EXPECT_EQ(c.target_id, g.target_id) << c.hostname;
            EXPECT_EQ(c.cert.id, g.cert.id) << c.hostname;
            EXPECT_EQ(c.group_key, g.group_key) << c.hostname;
            EXPECT_EQ(c.record.id, g.record.id) << c.hostname;
        }
    }
    bool moved_port = false, other_target = false;
    for (const auto& c : swept.candidates) {
        // The reference: the endpoint's own port and target reads.
        const auto port = lifecycle::choose_renewal_port(
            c.record.public_endpoints,
            db::hostname_records::renewal_port_for(pool(), c.record.hostname));
        EXPECT_EQ(c.port, port) << c.hostname;
        const auto identity =
            value("SELECT identity_key FROM certificate_observations WHERE id = $1", c.cert.id);
        const auto own = db::certificates::observation_targets_for_hostname(
            pool(), identity, core::normalize_hostname(c.hostname));
        EXPECT_EQ(c.target_id, lifecycle::choose_target_id(c.cert.target_id, own, c.hostname, port))
            << c.hostname;
        moved_port |= c.port != 443;
        other_target |= c.target_id != c.cert.target_id.value_or("");
    }
    // The estate reaches the rules' other branches, not only the defaults.
    EXPECT_TRUE(moved_port);
    EXPECT_TRUE(other_target);
}

}  // namespace
