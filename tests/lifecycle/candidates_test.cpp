// Renewal candidates: which armed endpoints enter the renewal phase, under
// which name, port and target, and what the sweep counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/inventory/scans.hpp"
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

}  // namespace
