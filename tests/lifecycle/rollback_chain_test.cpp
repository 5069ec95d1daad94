// Rolled-back renewal chains: closed as failed an hour after the rollback,
// open retries closed with them, ten chains per sweep.
#include <gtest/gtest.h>

#include <string>

#include "lifecycle/housekeeping.hpp"
#include "support/feed_state.hpp"
#include "support/log_capture.hpp"
#include "support/store_test.hpp"

namespace {

// Seeds rolled-back renewals in the database, runs close_rollback_chains over them and compares
// what each row became. Ages are written in SQL relative to now(), so the tests pick minutes on
// either side of the hour instead of waiting. SetUp fills state_ from the pool only once the base
// fixture has decided not to skip, and both tests hand that state to the sweep.
class RollbackChains : public testsupport::StoreTest {
  public:
    void SetUp() override {
        StoreTest::SetUp();
        if (IsSkipped()) return;
        testsupport::with_activity_feed(state_, pool_);
    }
    core::RenewalId rolled_back(int minutes_ago, const Opt& retry_of = {}) {
        RenewalSpec r;
        r.status = "rolled_back";
        auto id = add_renewal(r);
        // The row is added first and back-dated here; without a retry_of it links to nothing and
        // is the root of its own chain.
        exec(
            "UPDATE renewals SET rollback_at = now() - make_interval(mins => $2),"
            " retry_of = $3::uuid WHERE id = $1::uuid",
            id, minutes_ago, retry_of);
        return id;
    }
    std::string status(const std::string& id) {
        // COALESCE keeps a missing source from turning the whole joined text into NULL. A closed
        // row reads "failed:rollback_chain_exhausted:true".
        return value(
            "SELECT status || ':' || COALESCE(last_transition_source, '-') || ':' ||"
            " (completed_at IS NOT NULL) FROM renewals WHERE id = $1::uuid",
            id);
    }
    AppState state_;
};

TEST_F(RollbackChains, ClosesTheWholeChainAfterAnHour) {
    // 59 and 61 minutes lie just inside and just outside the hour, so only the second chain may
    // close.
    auto young = rolled_back(59);
    auto root = rolled_back(61);
    RenewalSpec open_retry;
    open_retry.status = "queued";
    auto retry = add_renewal(open_retry);
    exec("UPDATE renewals SET retry_of = $1::uuid WHERE id = $2::uuid", root, retry);
    // A rolled-back retry of another chain closes its root too.
    RenewalSpec other;
    other.status = "failed";
    auto other_root = add_renewal(other);
    auto other_retry = rolled_back(90, other_root);

    testsupport::LogCapture logs;
    lifecycle::close_rollback_chains(state_);
    EXPECT_EQ(status(young), "rolled_back:-:false");
    EXPECT_EQ(status(root), "failed:rollback_chain_exhausted:true");
    // Closing an open retry shows only in completed_at: its status and transition source stay as
    // they were.
    EXPECT_EQ(status(retry), "queued:-:true");
    EXPECT_EQ(status(other_retry), "failed:rollback_chain_exhausted:true");
    // This root had failed already, so it gains no transition source from the sweep.
    EXPECT_EQ(status(other_root), "failed:-:true");
    EXPECT_NE(
        logs.text().find("renewal_id=" + other_retry.str() + " chain_root=" + other_root.str()),
        std::string::npos)
        << logs.text();
    EXPECT_EQ(logs.text().find("Failed to complete rollback chain"), std::string::npos);
}

TEST_F(RollbackChains, TenChainsPerSweepOldestFirst) {
    std::vector<std::string> ids;
    // Ages run from 200 minutes down to 190, so ids is ordered oldest first, and the eleventh is
    // the one left for the second sweep.
    for (int i = 0; i < 11; ++i) ids.push_back(rolled_back(200 - i));
    lifecycle::close_rollback_chains(state_);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(status(ids[i]).substr(0, 7), "failed:") << i;
    EXPECT_EQ(status(ids[10]), "rolled_back:-:false");
    lifecycle::close_rollback_chains(state_);
    EXPECT_EQ(status(ids[10]), "failed:rollback_chain_exhausted:true");
}

}  // namespace
