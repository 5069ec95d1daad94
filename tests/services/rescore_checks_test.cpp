// Start-up re-scoring of scans stored under older finding rules.
#include <gtest/gtest.h>

#include "lifecycle/monitoring_fixture.hpp"
#include "services/rescore.hpp"

namespace {

// Seeds scans whose certificate does not cover their host, so re-scoring must add a finding to
// each row it can process.
class RescoreChecks : public monitortest::ProbeTest {
  protected:
    // The certificate names only other.example while the host is api.example. A version of nullopt
    // is stored as NULL.
    void scan(const std::string& id, const std::string& findings, std::optional<int> version,
              int score = 100) {
        exec(
            "INSERT INTO scans (id, target_id, scan_type, score, tier, findings, cert_info,"
            " ciphers, scanned_at, hostname, port, vantage, findings_version, verification_code)"
            " VALUES ($1, 't', 'agent_report', $2, 'Exceptional', $3, $4, '[]',"
            " canonical_now(), 'api.example', 443, 'internal', $5, 'KOR-ABCDEF')",
            id, score, findings, std::string(R"({"sans":["other.example"],"subject":"x"})"),
            version);
    }
};

TEST_F(RescoreChecks, OlderScansGetTheMissingChecks) {
    const std::string vesko_finding =
        R"([{"category":"tls","check":"hsts_missing","status":"warn","severity":"low",)"
        R"("deduction":5,"description":"d","remediation":"r"}])";
    scan("old", vesko_finding, 1);
    scan("unversioned", "[]", std::nullopt);
    scan("current", "[]", 4);
    // This finding lacks the other fields, so it cannot be read back.
    scan("unreadable", R"([{"check":"x"}])", 2);
    // The asset caches the score of scan "old", so it has to follow when that scan changes.
    exec(
        "INSERT INTO inventory_assets (id, asset_key, hostname, last_probe_scan_id, "
        "last_probe_score) VALUES ('a1', 'api.example:443', 'api.example', 'old', 100)");

    // Only "old" and "unversioned" count; the unreadable row is older too but is left alone.
    EXPECT_EQ(services::rescore::rescore_stored_scans(pool()), 2u);
    const auto row = [&](const std::string& id) {
        return one(
            "SELECT score || ' ' || tier || ' ' || findings_version || ' ' || "
            "verification_code FROM scans WHERE id = $1",
            id);
    };
    // The name mismatch takes the score to 0; the warning's deduction of 5 alone would not. The
    // verification code must survive.
    EXPECT_EQ(row("old"), "0 Failing 4 KOR-ABCDEF");
    EXPECT_EQ(row("unversioned"), "0 Failing 4 KOR-ABCDEF");
    EXPECT_EQ(row("current"), "100 Exceptional 4 KOR-ABCDEF");
    EXPECT_EQ(row("unreadable"), "100 Exceptional 2 KOR-ABCDEF");
    // Equal positions mean that the first check in the JSON text is the one already stored.
    const auto findings = one("SELECT findings FROM scans WHERE id = 'old'");
    EXPECT_EQ(findings.find(R"("check":"hsts_missing")"), findings.find(R"("check")"))
        << "the Vesko's finding stays first: " << findings;
    EXPECT_NE(findings.find("cert_name_mismatch"), std::string::npos);
    EXPECT_EQ(one("SELECT last_probe_score FROM inventory_assets WHERE id = 'a1'"), "0");
    // Enriched once: nothing left to do.
    EXPECT_EQ(services::rescore::rescore_stored_scans(pool()), 0u);
}

}  // namespace
