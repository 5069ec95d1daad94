// Warnings for Vesko client certificates running out: the 14-day edge,
// the critical band, the expired text, once a day per agent.
#include <gmock/gmock.h>

#include "lifecycle/agent_cert_expiry.hpp"
#include "lifecycle/fixture.hpp"

namespace lifecycle_test {
namespace {

class AgentCertExpiry : public StateTest {
  protected:
    // An agent with an active identity whose certificate ends `left` from kNow.
    std::string agent_with_cert(const std::string& name, std::chrono::seconds left,
                                const std::string& serial, int revoked = 0,
                                const std::string& identity_status = "active") {
        // The serial also serves as the ca_certs id, and the identity points at the certificate
        // through it, so it must differ from agent to agent.
        const auto agent = add_agent(name);
        exec(
            "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after, revoked)"
            " VALUES ($1, $1, $2, 'pem', '2026-01-01T00:00:00+00:00', $3, $4)",
            serial, name, core::format_canonical(kNow + left), revoked);
        exec(
            "INSERT INTO identities (id, identity_type, name, agent_id, created_at, updated_at,"
            " status, cert_serial) VALUES (gen_random_uuid(), 'agent', $1, $2::uuid,"
            " canonical_now(), canonical_now(), $3, $4)",
            name, agent, identity_status, serial);
        return agent;
    }
    // Events with equal timestamps come in no fixed order, which is why the first pass is compared
    // unordered.
    std::vector<std::string> feed() {
        std::vector<std::string> out;
        for (const auto& row :
             exec("SELECT severity || ' ' || message FROM activity_events ORDER BY timestamp"))
            out.push_back(row[0].c_str());
        return out;
    }
    // The cast is unchecked: state_.clock must really be a ManualClock.
    void advance(std::chrono::seconds by) {
        auto clock = std::static_pointer_cast<core::ManualClock>(state_.clock);
        clock->set(clock->now() + by);
    }
};

TEST_F(AgentCertExpiry, WarnsWithinFourteenDaysOnceADay) {
    using std::chrono::seconds;
    // Exactly 14 days is still inside the warning range.
    agent_with_cert("edge-14", seconds(14 * 86400), "a1");
    agent_with_cert("edge-far", seconds(14 * 86400 + 864), "a2");  // 14.01 days
    agent_with_cert("edge-month", seconds(30 * 86400), "a8");
    // 299 * 864 seconds is 2.99 days. The text rounds this to 3.0, the same as for edge-3, but the
    // severity goes by the exact value: below three days is critical, three days sharp is a
    // warning.
    agent_with_cert("edge-299", seconds(299 * 864), "a3");
    agent_with_cert("edge-3", seconds(3 * 86400), "a4");
    // 36 hours past the end, so 1.5 days overdue.
    agent_with_cert("edge-gone", seconds(-36 * 3600), "a5");
    // This one and the next have a day left and would be warned about, but a revoked certificate
    // and a suspended identity are left out.
    agent_with_cert("edge-revoked", seconds(86400), "a6", 1);
    agent_with_cert("edge-off", seconds(86400), "a7", 0, "suspended");

    // Goes to all three sweeps, so that a later pass can tell whom an earlier one warned; a new
    // memo for each pass would lose that.
    lifecycle::agent_cert_expiry::Memo memo;
    lifecycle::agent_cert_expiry::sweep_once(state_, memo);
    EXPECT_THAT(
        feed(),
        ::testing::UnorderedElementsAre(
            "warning Agent `edge-14` client certificate expires in 14.0 days (warning). Vesko "
            "should rotate automatically - if this warning persists, check the vesko log for "
            "`cert rotation failed` and regenerate the enrollment token if necessary.",
            "error Agent `edge-299` client certificate expires in 3.0 days (critical). Vesko "
            "should rotate automatically - if this warning persists, check the vesko log for "
            "`cert rotation failed` and regenerate the enrollment token if necessary.",
            "warning Agent `edge-3` client certificate expires in 3.0 days (warning). Vesko "
            "should rotate automatically - if this warning persists, check the vesko log for "
            "`cert rotation failed` and regenerate the enrollment token if necessary.",
            "error Agent `edge-gone` client certificate is EXPIRED (1.5 days overdue). Vesko will "
            "be unable to authenticate to the Ostrel NATS listener. Generate a fresh enrollment "
            "token from Settings and redeploy."));
    // The metadata keeps the sign that the message text drops.
    EXPECT_EQ(value("SELECT metadata::jsonb ->> 'days_left' FROM activity_events"
                    " WHERE message LIKE '%edge-gone%'"),
              "-1.5");

    // 23 hours later nothing repeats; 24 hours after the first pass it does.
    advance(seconds(23 * 3600));
    lifecycle::agent_cert_expiry::sweep_once(state_, memo);
    // (but edge-far, within 14 days now, is warned for the first time).
    auto messages = feed();
    // The four from the first pass and edge-far.
    ASSERT_EQ(messages.size(), 5u);
    // 14.01 days less 23 hours (0.958 days) leaves 13.05, printed as 13.1.
    EXPECT_THAT(messages[4], ::testing::HasSubstr("`edge-far` client certificate expires in 13.1 days"));
    advance(seconds(3600));
    lifecycle::agent_cert_expiry::sweep_once(state_, memo);
    // The four agents of the first pass are warned again. edge-far had its warning an hour ago and
    // stays quiet, and edge-month still has 29 days, so five events become nine.
    EXPECT_EQ(feed().size(), 9u);
}

}  // namespace
}  // namespace lifecycle_test
