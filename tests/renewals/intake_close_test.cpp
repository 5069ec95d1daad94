// The report intake closes renewals that a scan proves installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "activity.hpp"
#include "api/agent.hpp"
#include "core/clock.hpp"
#include "db/scans.hpp"
#include "support/feed_state.hpp"
#include "support/scoped_env.hpp"
#include "support/store_test.hpp"

namespace {

namespace ws = wire::scan::v1;

// Shared by the stored certificate and the scan that should match it. 64 characters is the length
// of a SHA-256 digest in hex.
const std::string kIssuedFp(64, 'c');

// Adds an AppState to the store fixture, so a test can seed renewals in the database and then pass
// scan results through the agent intake against the same pool.
class IntakeClose : public testsupport::StoreTest {
  public:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in the base SetUp only returns from that function. Without this check the next
        // line would go on to use a pool the base may not have set up.
        if (IsSkipped()) return;
        testsupport::with_activity_feed(state_, pool_);
    }

    // An installed renewal of host:443 whose acknowledgement recorded serial 0A1B.
    std::string installed_renewal(const std::string& host) {
        // Derived from the host and port 443, the same pair that scan_serving() reports, so a
        // renewal and a scan of one host concern the same target.
        auto target = db::scans::synthetic_target_id(host, 443);
        add_cert({target, "0A1B", kIssuedFp, "renewal_ack", "2026-01-02T00:00:00+00:00",
                  "2099-01-01T00:00:00+00:00", std::nullopt, host});
        RenewalSpec r;
        r.status = "installed";
        r.target_id = target;
        r.hostname = host;
        r.issued_serial = "0A1B";
        r.installed_at = "2026-01-02T00:00:00+00:00";
        return add_renewal(r);
    }

    // Only the host, serial and fingerprint vary. The other certificate fields are fixed, so they
    // cannot explain why one renewal closes and another does not.
    ws::ScanResult scan_serving(const std::string& host, const std::string& serial,
                                const std::string& fp) {
        ws::ScanResult s;
        s.target = host;
        s.port = 443;
        ws::CertInfo c;
        c.subject = host;
        c.issuer = "Test CA";
        c.serial = serial;
        c.not_before = wire::parse_rfc3339("2026-01-01T00:00:00Z");
        c.not_after = wire::parse_rfc3339("2027-01-01T00:00:00Z");
        c.sans = {host};
        c.key_type = "ECDSA";
        c.key_size = 256;
        c.sig_alg = "ecdsa-with-SHA256";
        c.days_to_expiry = 200;
        c.fingerprint_sha256 = fp;
        s.certificate = c;
        return s;
    }

    // A column name cannot be a bound parameter, so it is joined into the SQL; callers pass
    // literals. The ::text cast lets status and metadata be read through the same helper.
    std::string col(const std::string& id, const std::string& c) {
        return value("SELECT " + c + "::text FROM renewals WHERE id = $1::uuid", id);
    }

    AppState state_;
};

TEST_F(IntakeClose, ScanServingTheIssuedCertificateCloses) {
    testsupport::ScopedEnv key("BADGE_HMAC_SECRET", "badge-secret");
    auto agent = add_agent("vesko-1");
    auto proven = installed_renewal("svc.internal");
    // Seeded exactly like the first renewal, so the two differ only in what the scan sees.
    auto stale = installed_renewal("old.internal");

    std::vector<nlohmann::ordered_json> summaries;
    // The first scan carries the issued serial and fingerprint. The second differs in both, as a
    // host still serving another certificate would.
    agent::ingest_scan_results(state_, agent,
                               {scan_serving("svc.internal", "0A1B", kIssuedFp),
                                scan_serving("old.internal", "09", std::string(64, 'd'))},
                               summaries);

    EXPECT_EQ(col(proven, "status"), "closed");
    // One agent's scan is a single vantage, so the closure is recorded as internal_only here and
    // as closed_single_vantage in status_detail.
    EXPECT_EQ(nlohmann::json::parse(col(proven, "metadata"))["closure_vantage"], "internal_only");
    EXPECT_EQ(col(proven, "status_detail"), "closed_single_vantage");
    // Still the old certificate: the install's own record proves nothing.
    EXPECT_EQ(col(stale, "status"), "installed");
}

}  // namespace
