// Comparing the internal and external views of an endpoint.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "db/base/store_support.hpp"
#include "db/inventory/vantage.hpp"
#include "support/store_test.hpp"

namespace {

using namespace db::vantage;
using O = std::optional<std::string>;

// A fixed clock makes the age limits exact: 14 days before it is 2026-05-01T00:00:00Z, the scan
// time that one row below still accepts as current.
const auto kNow = *core::parse_rfc3339("2026-05-15T00:00:00Z");

// Wraps a literal as a present value, so that {} in a table row stands for an absent one.
O s(const char* t) {
    return std::string(t);
}

// The order of the fields matters and is not symmetric: the external side lists scan time before
// not_before, the internal side not_before before scan time. They share one type, so swapped
// values would compile without a warning.
struct Case {
    const char* name;
    O ext_fp, ext_at, ext_nb, mem_fp, mem_nb, mem_at, arrived;
    VantageComparison want;
};

// The rows show which check wins. A missing internal fingerprint comes first, then an external
// scan that is absent, too old or not later than the internal not_before, even if the fingerprints
// match. Equal fingerprints then agree, however old the internal scan is. Only differing ones go
// on to EdgeStale, InternalNotCurrent or Mismatch.
TEST(Vantage, OneMember) {
    // Five days before kNow, so rows using it pass the age limit and test something else.
    const O ext_at = s("2026-05-10T00:00:00Z");
    const Case cases[] = {
        {"no internal fingerprint",
         s("A"),
         ext_at,
         s("2026-04-01T00:00:00Z"),
         {},
         {},
         {},
         {},
         NoInternalEvidence{}},
        {"no external scan",
         s("A"),
         {},
         {},
         s("A"),
         s("2026-04-01T00:00:00Z"),
         {},
         {},
         ExternalNotCurrent{}},
        {"exactly 14 days is current",
         s("A"),
         s("2026-05-01T00:00:00Z"),
         {},
         s("A"),
         s("2026-04-01T00:00:00Z"),
         {},
         {},
         Agree{}},
        {"one second older",
         s("A"),
         s("2026-04-30T23:59:59Z"),
         {},
         s("A"),
         s("2026-04-01T00:00:00Z"),
         {},
         {},
         ExternalNotCurrent{s("2026-04-30T23:59:59Z")}},
        {"internal not_before at the scan time",
         s("A"),
         ext_at,
         {},
         s("A"),
         ext_at,
         {},
         {},
         ExternalNotCurrent{ext_at}},
        {"equal fingerprints, old internal scan",
         s("A"),
         ext_at,
         {},
         s("A"),
         s("2026-04-01T00:00:00Z"),
         s("2020-01-01T00:00:00Z"),
         {},
         Agree{}},
        {"inside is newer",
         s("A"),
         ext_at,
         s("2026-04-01T00:00:00Z"),
         s("B"),
         s("2026-05-01T00:00:00Z"),
         s("2026-05-02T00:00:00Z"),
         {},
         EdgeStale{}},
        {"no external not_before",
         s("A"),
         ext_at,
         {},
         s("B"),
         s("2026-04-01T00:00:00Z"),
         s("2026-05-02T00:00:00Z"),
         {},
         Mismatch{}},
        {"internal scan before arrival", s("A"), ext_at, s("2026-04-01T00:00:00Z"), s("B"),
         s("2026-03-01T00:00:00Z"), s("2026-04-02T00:00:00Z"), s("2026-04-03T00:00:00Z"),
         InternalNotCurrent{"2026-04-02T00:00:00Z"}},
        {"internal scan before not_before, no arrival",
         s("A"),
         ext_at,
         s("2026-04-01T00:00:00Z"),
         s("B"),
         s("2026-03-01T00:00:00Z"),
         s("2026-03-20T00:00:00Z"),
         {},
         InternalNotCurrent{"2026-03-20T00:00:00Z"}},
        {"internal scan after arrival", s("A"), ext_at, s("2026-04-01T00:00:00Z"), s("B"),
         s("2026-03-01T00:00:00Z"), s("2026-04-05T00:00:00Z"), s("2026-04-03T00:00:00Z"),
         Mismatch{}},
        {"no internal scan time",
         s("A"),
         ext_at,
         s("2026-04-01T00:00:00Z"),
         s("B"),
         s("2026-03-01T00:00:00Z"),
         {},
         {},
         Mismatch{}},
        // Validity starts of any year are compared as the dates they name.
        {"internal not_before in 1600",
         s("A"),
         ext_at,
         s("2026-04-01T00:00:00Z"),
         s("B"),
         s("1600-01-01T00:00:00Z"),
         s("2026-05-02T00:00:00Z"),
         {},
         Mismatch{}},
        {"internal not_before in the year 1",
         s("A"),
         ext_at,
         {},
         s("A"),
         s("0001-01-01T00:00:00Z"),
         {},
         {},
         Agree{}},
        {"external not_before in 9999",
         s("A"),
         ext_at,
         s("9999-12-31T23:59:59Z"),
         s("B"),
         s("2026-04-01T00:00:00Z"),
         s("2026-05-02T00:00:00Z"),
         {},
         InternalNotCurrent{"2026-05-02T00:00:00Z"}},
    };
    // In the rows with differing fingerprints, an arrival time is the bound for the internal scan,
    // and without one the external not_before is. A scan on 2 April fails against an arrival on 3
    // April; one on 20 March fails against a not_before of 1 April.
    for (const auto& c : cases)
        EXPECT_EQ(assess_vantage(c.ext_fp, c.ext_at, c.ext_nb, c.mem_fp, c.mem_nb, c.mem_at,
                                 c.arrived, kNow),
                  c.want)
            << c.name;
}

// A group is judged member by member and reduced to one result. Agreement by one member outweighs
// a mismatch by another, and between two evidence gaps the earlier member's is kept, so member
// order can matter.
TEST(Vantage, GroupsAndMemberTexts) {
    const O ext_at = s("2026-05-10T00:00:00Z");
    const O ext_nb = s("2026-04-01T00:00:00Z");
    // The certificate facts are dumped to a string before being placed in the member, so cert_info
    // is JSON text inside JSON and has to be parsed a second time.
    const auto member = [](const char* fp, const char* nb, const char* at) {
        nlohmann::json ci{{"fingerprint_sha256", fp}, {"not_before", nb}};
        return nlohmann::json{{"cert_info", ci.dump()}, {"scanned_at", at}}.dump();
    };
    // Holds the external side fixed at fingerprint A, scanned 10 May and valid from 1 April, so
    // only the members and the install time vary.
    const auto group = [&](const std::vector<std::string>& m, const O& install = {}) {
        return assess_vantage_group_from_members(s("A"), ext_at, ext_nb, m, install, {}, kNow);
    };
    EXPECT_EQ(group({}), VantageComparison(NoInternalEvidence{}));
    // Mismatch and Agree: Agree wins.
    EXPECT_EQ(group({member("B", "2026-03-01T00:00:00Z", "2026-05-11T00:00:00Z"),
                     member("A", "2026-03-01T00:00:00Z", "2026-05-11T00:00:00Z")}),
              VantageComparison(Agree{}));
    // Two gaps: the first member's stays.
    EXPECT_EQ(group({member("B", "2026-05-12T00:00:00Z", "2026-05-12T00:00:00Z"),
                     member("B", "2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z")}),
              VantageComparison(ExternalNotCurrent{ext_at}));
    // A newer inside certificate, and then an install at the scan time.
    const auto newer = member("B", "2026-05-01T00:00:00Z", "2026-05-11T00:00:00Z");
    EXPECT_EQ(group({newer}), VantageComparison(EdgeStale{}));
    // The certificate on the inside starts on 1 May, after the external one, which alone means
    // EdgeStale. An install at the very moment of the external scan changes that: the scan is not
    // later than the install, so it cannot show its effect.
    EXPECT_EQ(group({newer}, ext_at), VantageComparison(ExternalNotCurrent{ext_at}));
    // Not JSON: no fingerprint. The facts themselves: no scan time.
    EXPECT_EQ(group({"not json"}), VantageComparison(NoInternalEvidence{}));
    // Here the member is the fact object itself, without the cert_info wrapper. Lacking a scan
    // time, it cannot be called out of date, so the fingerprints decide: A agrees and B is a
    // mismatch.
    nlohmann::json facts{{"fingerprint_sha256", "A"}, {"not_before", "2026-03-01T00:00:00Z"}};
    EXPECT_EQ(group({facts.dump()}), VantageComparison(Agree{}));
    facts["fingerprint_sha256"] = "B";
    EXPECT_EQ(group({facts.dump()}), VantageComparison(Mismatch{}));
    // An empty fingerprint counts as none, so two empty values can never pass for agreement.
    EXPECT_FALSE(extract_fingerprint(s(R"({"fingerprint_sha256":""})")));
}

class Posture : public testsupport::StoreTest {};

TEST_F(Posture, ReadsTheNewestScansOfEachVantage) {
    auto agent = add_agent("vesko-1");
    const std::string host = "posture.example";
    add_hostname_record(host);
    // posture_for_hostname takes no clock argument, so the rows are dated relative to the real
    // time to stay within the age limit on any day.
    const auto now = std::chrono::system_clock::now();
    const auto ago = [&](int days) {
        return core::format_canonical(now - std::chrono::hours(24 * days));
    };
    const auto cert_info = [&](const char* fp, int nb_days) {
        return nlohmann::json{{"fingerprint_sha256", fp}, {"not_before", ago(nb_days)}}.dump();
    };
    // The days argument is the age of the scan, while the age of the certificate is already inside
    // ci. All rows go to port 443, which the last check relies on.
    const auto scan = [&](const std::string& vantage, const O& agent_id, const std::string& ci,
                          int days, int score) {
        exec(
            "INSERT INTO scans (id, target_id, agent_id, scan_type, score, cert_info, scanned_at,"
            " hostname, port, vantage) VALUES ($1, 't', $2::uuid, $3, $4, $5, $6, $7, 443, $8)",
            db::store_support::new_uuid(), agent_id,
            vantage == "internal" ? "agent_report" : "network_probe", score, ci, ago(days), host,
            vantage);
    };
    // Both external scans are recent enough, but the one from 2 days ago must win over the one
    // from 5 days ago. If F1 were picked, the result would not be Agree and the score would be 70.
    // The certificates start 30 days back, before all three scans.
    scan("external", {}, cert_info("F1", 30), 5, 70);
    scan("external", {}, cert_info("F2", 30), 2, 90);
    scan("internal", agent, cert_info("F2", 30), 1, 88);
    auto p = posture_for_hostname(pool(), host, {443});
    EXPECT_EQ(p.comparison, VantageComparison(Agree{}));
    EXPECT_EQ(p.external_fingerprint, "F2");
    EXPECT_EQ(p.internal_fingerprint, "F2");
    EXPECT_EQ(p.external_score, 90);
    // No scan exists for port 8443, so the port filter leaves the external fingerprint empty and
    // does not borrow the one from 443.
    EXPECT_FALSE(posture_for_hostname(pool(), host, {8443}).external_fingerprint);
}

}  // namespace
