// The report intake closes renewals that a scan proves installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "activity/activity.hpp"
#include "services/intake/report.hpp"
#include "services/acks/ack.hpp"
#include "core/clock.hpp"
#include "db/inventory/scans.hpp"
#include "support/feed_state.hpp"
#include "support/issuance.hpp"
#include "support/scoped_env.hpp"
#include "support/store_test.hpp"

namespace {

namespace ws = wire::scan::v1;

// Stands for the installed certificate on both sides: the seeded records and the scans that should
// prove it.
const std::string kIssuedFp(64, 'c');

// Seeds renewals through the store helpers and calls the intake directly in this process. The
// tests read the outcome as soon as the call returns, with no broker and no polling.
class IntakeClose : public testsupport::StoreTest {
  public:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip raised in the base SetUp only ends that function, so this one has to return by
        // itself before it uses pool_.
        if (IsSkipped()) return;
        testsupport::with_activity_feed(state_, pool_);
    }

    // An installed renewal of host:443 whose acknowledgement recorded serial 0A1B.
    std::string installed_renewal(const std::string& host) {
        auto target = db::scans::synthetic_target_id(host, 443);
        // The certificate and the renewal below share target, serial 0A1B and time, so together
        // they look like one acknowledged install.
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

    // Leaves serial_der_hex unset; a test that needs the DER spelling sets it on the returned
    // scan.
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

    // The column name is pasted into the SQL, so pass only literals. The cast to text lets uuid
    // and JSON columns be read the same way as plain ones.
    std::string col(const std::string& id, const std::string& c) {
        return value("SELECT " + c + "::text FROM renewals WHERE id = $1::uuid", id);
    }

    AppState state_;
};

TEST_F(IntakeClose, ScanServingTheIssuedCertificateCloses) {
    testsupport::ScopedEnv key("BADGE_HMAC_SECRET", "badge-secret");
    auto agent = add_agent("vesko-1");
    auto proven = installed_renewal("svc.internal");
    auto stale = installed_renewal("old.internal");

    std::vector<nlohmann::ordered_json> summaries;
    // The first scan matches the record; the second differs in serial and fingerprint. One call
    // must therefore close one renewal and leave the other alone.
    agent::ingest_scan_results(state_, agent,
                               {scan_serving("svc.internal", "0A1B", kIssuedFp),
                                scan_serving("old.internal", "09", std::string(64, 'd'))},
                               summaries);

    EXPECT_EQ(col(proven, "status"), "closed");
    EXPECT_EQ(nlohmann::json::parse(col(proven, "metadata"))["closure_vantage"], "internal_only");
    EXPECT_EQ(col(proven, "status_detail"), "closed_single_vantage");
    // Still the old certificate: the install's own record proves nothing.
    EXPECT_EQ(col(stale, "status"), "installed");
}

// The built-in CA's serials start at 0x80 or above half the time: the ack
// spells one as `openssl x509 -serial` prints it, the scan as its DER
// content octets with the leading 00. Both are the same number.
TEST_F(IntakeClose, AckAndScanSpellingTheSerialTheirOwnWaysClose) {
    namespace v1 = wire::vesko::v1;
    testsupport::ScopedEnv key("BADGE_HMAC_SECRET", "badge-secret");
    auto agent = add_agent("vesko-1");
    const std::string host = "svc.internal";
    const auto target = db::scans::synthetic_target_id(host, 443);
    add_serving(host, 443, agent);
    const auto cmd = add_command(agent, "internal_ca", R"({"domains":["svc.internal"]})");
    // No issued_serial is set here. The renewal carries the command's id, and the acknowledgement
    // of that command brings the certificate's details.
    RenewalSpec r;
    r.status = "issued";
    r.target_id = target;
    r.hostname = host;
    r.command_id = cmd;
    r.method = "builtin_ca";
    const auto renewal = add_renewal(r);

    // The first byte, b0, has its top bit set. DER integers are signed, so the encoding needs a 00
    // in front: 32 hex digits here become 34 in the scan below.
    const auto is = testsupport::installed_issuance("b050ae711d50938716b125b5e443b9e0", host,
                                                    "/etc/tls/site", kIssuedFp);
    // A state separate from state_ but over the same pool, so what the acknowledgement recorded
    // reaches the later intake call through the database.
    auto shared = std::make_shared<AppState>();
    testsupport::with_activity_feed(*shared, pool_);
    acks::handle_command_ack(
        v1::CommandAck{cmd, v1::AckStatus::completed, v1::CommandResult{is}, std::nullopt}, *shared,
        agent);
    // The scan can only test the closing if the acknowledgement first moved the renewal from
    // "issued" to "installed", so the test stops here otherwise.
    ASSERT_EQ(col(renewal, "status"), "installed");

    // Upper case and the leading 00 both differ from the acknowledgement's spelling, so comparing
    // the two as plain strings would not match them.
    auto served = scan_serving(host, "00B050AE711D50938716B125B5E443B9E0", kIssuedFp);
    served.certificate->serial_der_hex = "00B050AE711D50938716B125B5E443B9E0";
    std::vector<nlohmann::ordered_json> summaries;
    agent::ingest_scan_results(state_, agent, {served}, summaries);

    EXPECT_EQ(col(renewal, "status"), "closed");
    EXPECT_FALSE(col(renewal, "new_cert_id").empty());
    // One identity, keyed and spelled canonically, whichever sighting came last.
    EXPECT_EQ(value("SELECT string_agg(DISTINCT serial, ',') FROM cert_identities"),
              "B050AE711D50938716B125B5E443B9E0");
}

}  // namespace
