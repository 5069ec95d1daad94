// The DNS-01 retry finishing parked manual-lane orders against pebble: a
// record not visible yet is retried (whatever words the host name holds),
// a visible one is issued, recorded, reported and delivered.
#include "services/dns_verify_fixture.hpp"

#include "lifecycle/dns_retry.hpp"

namespace dns_verify_test {
namespace {

TEST_F(ManualOrders, TheRetryFinishesAParkedOrderOnceItsRecordIsVisible) {
    exec("UPDATE renewal_profiles SET issuance_path = 'local_dns' WHERE id = $1::uuid", profile_);
    const std::string host = "expired-certs.example.test";
    managed_host(host);
    const auto m = open_manual(host);

    // Not published: the text names the record (and so "expired"), yet it
    // is not a verdict of the CA.
    lifecycle::retry_dns_verifications(*state_);
    EXPECT_EQ(renewal_value("status", m.renewal), "queued");
    EXPECT_EQ(renewal_value("status_detail", m.renewal), "dns_challenge_pending");
    EXPECT_NE(renewal_value("error_message", m.renewal).find("_acme-challenge." + host),
              std::string::npos)
        << renewal_value("error_message", m.renewal);

    dns_->set_txt(m.record, m.txt);
    exec("DELETE FROM activity_events");
    lifecycle::retry_dns_verifications(*state_);
    EXPECT_EQ(renewal_value("status", m.renewal), "issued");
    EXPECT_EQ(renewal_value("status_detail", m.renewal), "dns_verified");
    EXPECT_EQ(renewal_value("last_transition_by", m.renewal), "lifecycle");
    EXPECT_EQ(renewal_value("last_transition_source", m.renewal), "dns_auto_verify");
    EXPECT_EQ(renewal_value("error_message", m.renewal), "");
    const auto serial = renewal_value("issued_serial", m.renewal);
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(value("SELECT serial FROM ca_certs WHERE command_id = $1::uuid", m.command), serial);
    EXPECT_EQ(
        nlohmann::json::parse(renewal_value("metadata", m.renewal))["acme_account"]["provider_id"],
        "pebble");
    EXPECT_EQ(column("SELECT message FROM activity_events ORDER BY timestamp"),
              (std::vector<std::string>{"DNS auto-verification succeeded for `" + host + "`"}));
    const auto commands = intake_->vesko->wait_commands(1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["command"], "deliver_cert");
    EXPECT_EQ(commands[0]["payload"]["renewal_id"], m.renewal);

    // Issued: no longer parked, so a further pass leaves it alone.
    lifecycle::retry_dns_verifications(*state_);
    EXPECT_EQ(renewal_value("status", m.renewal), "issued");
}

}  // namespace
}  // namespace dns_verify_test
