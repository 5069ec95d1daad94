// Break-glass recovery: with the fallback on, the Vesko serving a
// break-glass certificate's domain is asked for an ACME DNS-01 order.
#include <gmock/gmock.h>

#include "lifecycle/break_glass.hpp"
#include "lifecycle/fixture.hpp"

namespace lifecycle_test {
namespace {

TEST(BreakGlassDomain, TheCommonNameWithoutOneServicePrefix) {
    const std::pair<std::string, std::string> cases[] = {
        {"service:bg.example.test", "bg.example.test"},
        {"bg.example.test", "bg.example.test"},
        {"service:service:x", "service:x"},
        // As the CA records the subject.
        {"CN=service:web1.internal, O=Korvane Ostrel", "web1.internal"},
        {"CN=web1.internal, O=Korvane Ostrel", "web1.internal"},
    };
    for (const auto& [subject, domain] : cases)
        EXPECT_EQ(lifecycle::break_glass_domain(subject), domain) << subject;
}

TEST_F(StateTest, AnActiveBreakGlassCertificateGetsOneOutstandingOrder) {
    const auto agent = add_agent("edge-1");
    add_serving("bg.example.test", 443, agent);
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after, break_glass)"
        " VALUES ('bg1', 'b1', 'service:bg.example.test', 'pem', '2026-01-01T00:00:00+00:00',"
        " '2026-01-02T00:00:00+00:00', 1)");

    lifecycle::run_break_glass_recovery(state_);  // the fallback is off
    EXPECT_EQ(value("SELECT count(*) FROM commands"), "0");

    state_.break_glass_acme_fallback = true;
    lifecycle::run_break_glass_recovery(state_);
    lifecycle::run_break_glass_recovery(state_);
    EXPECT_EQ(value("SELECT count(*) FROM commands"), "1");
    EXPECT_EQ(value("SELECT command FROM commands"), "acme_dns01_manual");
    EXPECT_EQ(nlohmann::json::parse(value("SELECT payload FROM commands")),
              nlohmann::json::parse(R"({"domains":["bg.example.test"],"key_algo":"ecdsa_p384"})"));
    // One audit row for the one outstanding order, not one per sweep.
    const auto audited = [&] {
        return value(
            "SELECT count(*) FROM audit_log WHERE event_type = 'break_glass_recovery_queued'"
            " AND actor = 'system:lifecycle' AND cert_serial = 'b1'");
    };
    EXPECT_EQ(audited(), "1");
    // Once it failed, the next sweep orders again, and audits that order.
    exec("UPDATE commands SET status = 'failed'");
    lifecycle::run_break_glass_recovery(state_);
    lifecycle::run_break_glass_recovery(state_);
    EXPECT_EQ(value("SELECT count(*) FROM commands"), "2");
    EXPECT_EQ(audited(), "2");
    exec("UPDATE commands SET status = 'completed'");

    // Revoked: no longer worked on.
    exec("UPDATE ca_certs SET revoked = 1");
    lifecycle::run_break_glass_recovery(state_);
    EXPECT_EQ(value("SELECT count(*) FROM commands"), "2");
}

}  // namespace
}  // namespace lifecycle_test
