/*
 * Follows enrollment from the token to the agent and its identity row. The first test creates
 * tokens, checks what is stored and how long they last, and uses one up. The second lets eight
 * threads enroll the same host at once and shows that one agent and one identity result. Both use
 * a real test database, because the guarantees concern stored rows and transactions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/error.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/fleet/identities.hpp"
#include "services/intake/fixture.hpp"
#include "support/scoped_env.hpp"

using intaketest::DbTest;

TEST_F(DbTest, TokensAreStoredAsTheirHashWithTheirLifetime) {
    // Stays set until the end of the test, so each later hash_token call runs under the same
    // secret as the creation of the token.
    testsupport::ScopedEnv secret("APP_SECRET", "token test secret");
    const auto raw = enrollment::create_standard_enroll_token(pool());
    // The caller gets 64 hex digits, which is 32 bytes; the row is looked up by their hash.
    EXPECT_TRUE(std::regex_match(raw, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(one("SELECT purpose || '/' || coalesce(agent_id::text, 'none') FROM enrollment_tokens_v2 "
                  "WHERE token_hash = $1",
                  enrollment::hash_token(raw)),
              "standard/none");
    const auto agent = add_agent("web1");
    enrollment::create_reenroll_token(pool(), agent);
    // The lifetime is 17520 hours, or 730 days, so "more than 729 days" leaves a day of tolerance.
    EXPECT_EQ(one("SELECT (expires_at::timestamptz - created_at::timestamptz) > interval '729 days' FROM "
                  "enrollment_tokens_v2 WHERE purpose = 're_enroll'"),
              "t");
    // ADD_FAILURE catches the case that no error is thrown. The count of 2 afterwards shows that
    // the refused call stored nothing.
    try {
        enrollment::create_reenroll_token(pool(), "abc");
        ADD_FAILURE();
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "invalid agent id (not a uuid): abc");
    }
    EXPECT_EQ(one("SELECT count(*) FROM enrollment_tokens_v2"), "2");

    using std::chrono::hours;
    // Allows five seconds either way, since the clock moves on between computing the expiry and
    // checking it.
    const auto near = [](std::chrono::system_clock::time_point t, hours h) {
        const auto d = t - (std::chrono::system_clock::now() + h);
        return d < std::chrono::seconds(5) && d > -std::chrono::seconds(5);
    };
    // Purposes are case-sensitive: "RE_ENROLL" is unknown and gets the default of one hour, like
    // an empty purpose. A number of hours passed in replaces the default of the purpose, and 0 is
    // taken as given, so that token expires at once.
    EXPECT_TRUE(near(enrollment::compute_expiry("re_enroll"), hours(17520)));
    EXPECT_TRUE(near(enrollment::compute_expiry("RE_ENROLL"), hours(1)));
    EXPECT_TRUE(near(enrollment::compute_expiry(""), hours(1)));
    EXPECT_TRUE(near(enrollment::compute_expiry("provisioning"), hours(168)));
    EXPECT_TRUE(near(enrollment::compute_expiry("re_enroll", 5), hours(5)));
    EXPECT_TRUE(near(enrollment::compute_expiry("standard", 0), hours(0)));

    // Consumption: once, and refused for what the row says.
    auto check = db::enrollment::validate_and_consume_token_v2(pool(), enrollment::hash_token(raw),
                                                                "203.0.113.7", "web1", std::nullopt);
    EXPECT_EQ(check.purpose, "standard");
    // The first hash was used up just above; the second has the right length but was never stored.
    // Both are refused as unauthorized, with different texts.
    for (const auto& [hash, text] :
         std::vector<std::pair<std::string, std::string>>{{enrollment::hash_token(raw), "token already consumed"},
                                                          {std::string(64, 'a'), "token not found"}}) {
        try {
            db::enrollment::validate_and_consume_token_v2(pool(), hash, "ip", "h", std::nullopt);
            ADD_FAILURE() << text;
        } catch (const core::Error& e) {
            EXPECT_EQ(e.kind(), core::ErrorKind::unauthorized);
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    // The address is still that of the first use, so the refused second attempt did not overwrite
    // it.
    EXPECT_EQ(one("SELECT consumed_by_ip FROM enrollment_tokens_v2 WHERE token_hash = $1",
                  enrollment::hash_token(raw)),
              "203.0.113.7");
}

// Enrollments of one new host name at once make one agent (the others are
// refused as already enrolled), and one identity row.
TEST_F(DbTest, ConcurrentEnrollmentsMakeOneAgentAndOneIdentity) {
    // The ids are sized beforehand and each thread writes only its own element, so they need no
    // lock. The counter is shared by all threads and therefore atomic.
    std::vector<std::thread> threads;
    std::vector<std::string> ids(8);
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            try {
                // Odd threads use lowercase and even ones mixed case, so the host name has to be
                // unique regardless of case.
                ids[i] = db::agents::insert_agent(pool(), i % 2 ? "race.test" : "Race.TEST");
            } catch (const core::Error& e) {
                // Only the expected refusal is counted. Another core::Error would leave the count
                // below 7 and fail the check after the join.
                if (e.kind() == core::ErrorKind::conflict &&
                    std::string(e.what()) == db::agents::kHostEnrolledMessage)
                    ++refused;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 7);
    // Exactly one thread got an id; the elements of the refused ones are still empty.
    std::string id;
    for (const auto& i : ids)
        if (!i.empty()) id = i;
    // The joined threads are dropped so that the list can be used again. This time all eight calls
    // should succeed, and still leave one row.
    threads.clear();
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            db::identities::ensure_agent_identity(pool(), testsupport::typed_agent(id),
                                                  "race.test");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(one("SELECT count(*) FROM identities"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM agents"), "1");
    // What runs with the insert (the token's consumption) fails: no agent.
    EXPECT_ANY_THROW(db::agents::insert_agent(
        pool(), "rolled.test", [](pqxx::transaction_base&) { throw core::Error("token spent"); }));
    // The count still includes only the agent from the race: when the callback threw, the insert
    // of rolled.test was undone with it.
    EXPECT_EQ(one("SELECT count(*) FROM agents"), "1");
}
