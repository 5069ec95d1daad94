// Start-up re-scoring of stored scans scored by older rules.
#include <gtest/gtest.h>

#include "services/intake/fixture.hpp"
#include "scoring/findings.hpp"
#include "services/rescore.hpp"

namespace {

class Rescore : public intaketest::DbTest {
  protected:
    // A stored scan; version NULL stands for rows older than the column.
    std::string stored(const std::string& host, const char* findings, const char* cert_info,
                       std::optional<int> version, int score = 100, const char* code = nullptr) {
        const auto id = db::store_support::new_uuid();
        exec(
            "INSERT INTO scans (id, target_id, scan_type, score, tier, findings, cert_info,"
            " ciphers, scanned_at, hostname, port, vantage, findings_version, verification_code)"
            " VALUES ($1, $2, 'agent_report', $3, 'Exceptional', $4, $5,"
            " '[{\"name\":\"TLS_RSA_WITH_3DES_EDE_CBC_SHA\",\"protocol\":\"TLS 1.2\"}]',"
            " canonical_now(), $2, 443, 'internal', $6, $7)",
            id, host, score, findings ? std::optional<std::string>(findings) : std::nullopt,
            cert_info ? std::optional<std::string>(cert_info) : std::nullopt, version,
            code ? std::optional<std::string>(code) : std::nullopt);
        return id;
    }
    std::string col(const std::string& id, const std::string& column) {
        return one("SELECT " + column + "::text FROM scans WHERE id = $1", id);
    }
};

constexpr const char* kWeakCert =
    R"({"subject":"old.test","issuer":"CA","key_type":"RSA","key_size":1024,"sans":["old.test"],"days_to_expiry":90})";

}  // namespace

TEST_F(Rescore, OlderScansGetTheCurrentRulesInBatches) {
    // Five old rows (more than one batch), with a Vesko finding that stays.
    std::vector<std::string> old;
    for (int i = 0; i < 5; ++i)
        old.push_back(stored(
            "old" + std::to_string(i) + ".test",
            R"([{"category":"tls","check":"vesko_own","status":"warn","severity":"low","deduction":0,"description":"d"}])",
            kWeakCert, i == 0 ? std::nullopt : std::optional<int>(3), 100, "KOR-ABCDEF"));
    exec(
        "INSERT INTO inventory_assets (id, asset_key, hostname, port, last_probe_scan_id,"
        " last_probe_score, created_at, updated_at) VALUES ('a1', 'old0.test:443', 'old0.test',"
        " 443, $1, 100, canonical_now(), canonical_now())",
        old[0]);
    const auto current = stored("new.test", "[]", kWeakCert, 4);
    const auto no_cert = stored("nocert.test", "[]", nullptr, 1);
    const auto unreadable =
        stored("bad.test", R"([{"check":"x","status":"broken"}])", kWeakCert, 1);

    EXPECT_EQ(services::rescore::rescore_stored_scans(pool(), 2), 5u);
    for (const auto& id : old) {
        EXPECT_EQ(col(id, "findings_version"), "4");
        // weak_key_rsa (25), cert_name_mismatch fails on "oldN.test" vs
        // "old.test" (0 overall); the code stays as it was.
        EXPECT_EQ(col(id, "score"), "0");
        EXPECT_EQ(col(id, "tier"), "Failing");
        EXPECT_EQ(col(id, "verification_code"), "KOR-ABCDEF");
        const auto findings = scoring::read_findings(col(id, "findings"));
        ASSERT_FALSE(findings.empty());
        EXPECT_EQ(findings.front().check, "vesko_own");
        std::vector<std::string> checks;
        for (const auto& f : findings) checks.push_back(f.check);
        EXPECT_NE(std::find(checks.begin(), checks.end(), "weak_key_rsa"), checks.end());
        EXPECT_NE(std::find(checks.begin(), checks.end(), "weak_cipher_3des"), checks.end());
    }
    EXPECT_EQ(one("SELECT last_probe_score FROM inventory_assets WHERE id = 'a1'"), "0");
    // Current rows, rows without certificate information and rows whose
    // stored findings do not read are left as they are.
    EXPECT_EQ(col(current, "score"), "100");
    EXPECT_EQ(col(no_cert, "findings_version"), "1");
    EXPECT_EQ(col(unreadable, "findings_version"), "1");
    EXPECT_EQ(col(unreadable, "findings"), R"([{"check":"x","status":"broken"}])");

    // A second start finds nothing left to do.
    EXPECT_EQ(services::rescore::rescore_stored_scans(pool(), 2), 0u);
}
