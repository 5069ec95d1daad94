// The DNS-01 verification retry's time-out: parked renewals without a
// manual-lane profile fail after 300 s; the manual lane waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/time.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "lifecycle/dns_retry.hpp"
#include "lifecycle/fixture.hpp"
#include "lifecycle/start.hpp"
#include "support/feed_state.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;

using lifecycle_test::ago;
using lifecycle_test::kNow;
const std::string kReason =
    "DNS verification timed out - TXT record not found within 5 minutes. Start again with Renew "
    "Now; the record value will change.";

class DnsRetry : public lifecycle_test::StateTest {
  public:
    std::string parked(const Opt& host, const std::string& started_at,
                       const std::string& status = "queued",
                       const Opt& metadata = std::string(R"({"domains":["w.example"]})")) {
        RenewalSpec r;
        r.status = status;
        r.hostname = host;
        r.started_at = started_at;
        r.metadata = metadata;
        auto id = add_renewal(r);
        exec("UPDATE renewals SET status_detail = 'dns_challenge_pending' WHERE id = $1::uuid", id);
        return id;
    }
    void profile_for(const std::string& host, const std::string& path) {
        auto rec = add_hostname_record(host);
        db::renewal_profiles::RenewalProfileFields f;
        f.name = "p-" + host;
        f.email = "ops@example.com";
        f.issuance_path = path;
        db::hostname_records::set_renewal_policy(
            pool(), rec, core::ProfileId::stored(db::renewal_profiles::create(pool(), f)));
    }
};

TEST_F(DnsRetry, TimesOutOnlyPastFiveMinutes) {
    auto late = parked(std::string("w.example"), ago(300s + 1us));
    auto pending = parked(std::string("w.example"), ago(1h), "pending");
    auto edge = parked(std::string("w.example"), ago(300s));
    auto no_start = parked(std::string("w.example"), "");
    auto no_meta = parked(std::string("w.example"), ago(1h), "queued", std::nullopt);
    testsupport::LogCapture logs;
    lifecycle::retry_dns_verifications(state_);
    for (const auto& id : {late, pending}) {
        EXPECT_EQ(col(id, "status"), "failed") << id;
        EXPECT_EQ(col(id, "error_message"), kReason);
        EXPECT_EQ(col(id, "last_transition_source"), "dns_timeout");
        EXPECT_EQ(col(id, "last_transition_by"), "lifecycle");
    }
    EXPECT_EQ(kReason.size(), 125u);
    for (const auto& id : {edge, no_start, no_meta}) {
        EXPECT_EQ(col(id, "status"), "queued") << id;
        EXPECT_EQ(col(id, "error_message"), "");
    }
    EXPECT_NE(logs.text().find("DNS verification timed out after 5 minutes renewal_id=" + late),
              std::string::npos)
        << logs.text();
}

TEST_F(DnsRetry, TheManualLaneIsNeverTimedOut) {
    profile_for("manual.example", "local_dns");
    profile_for("delegated.example", "delegated_dns");
    auto manual = parked(std::string("manual.example"), ago(48h));
    // Without a host name on the row, the first domain picks the profile.
    auto by_domain =
        parked(std::nullopt, ago(48h), "queued", std::string(R"({"domains":["manual.example"]})"));
    auto delegated = parked(std::string("delegated.example"), ago(48h));
    auto odd_domains = parked(std::nullopt, ago(48h), "queued", std::string(R"({"domains":[7]})"));
    lifecycle::retry_dns_verifications(state_);
    EXPECT_EQ(col(manual, "status"), "queued");
    EXPECT_EQ(col(by_domain, "status"), "queued");
    EXPECT_EQ(col(delegated, "status"), "failed");
    EXPECT_EQ(col(odd_domains, "status"), "failed");
}

TEST_F(DnsRetry, AFailedSelectionIsOneLoggedError) {
    exec("ALTER TABLE renewals RENAME COLUMN status_detail TO status_detail_gone");
    EXPECT_THROW(lifecycle::retry_dns_verifications(state_), std::exception);
    testsupport::LogCapture logs;
    lifecycle::run_dns_retry_pass(state_);
    EXPECT_NE(logs.text().find("DNS verification retry error"), std::string::npos) << logs.text();
}

}  // namespace
