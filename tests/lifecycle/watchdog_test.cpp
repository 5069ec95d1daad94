// The renewal watchdog: which waiting renewals move, to what, and the
// alerts they raise; parked manual DNS-01 orders wait for the operator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/time.hpp"
#include "lifecycle/fixture.hpp"
#include "lifecycle/watchdog.hpp"
#include "support/feed_state.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

using lifecycle_test::ago;
using lifecycle_test::kNow;

// Tests on this fixture insert rows of known age, run the watchdog and read the columns back as
// text. Ages count back from kNow, the same time the watchdog stamps on the rows it ends, so a row
// can sit exactly on a limit.
class Watchdog : public lifecycle_test::StateTest {
  public:
    // A renewal in `status`, its named clock column set `age` back.
    std::string renewal(const std::string& status, const char* clock, std::chrono::seconds age,
                        const Opt& host = std::string("w.example")) {
        RenewalSpec r;
        r.status = status;
        r.hostname = host;
        r.target_id = "t-w";
        // Unless it is the named clock, started_at is a second younger. With queued_at 1800 s back
        // it lies 1799 s back, so a rule that read the wrong column would miss the boundary row.
        // The std::string makes == compare text; two const char* would compare addresses.
        r.started_at = std::string(clock) == "started_at" ? ago(age) : ago(age - 1s);
        auto id = add_renewal(r);
        // SQL takes no bound parameter for a column name, so clock is spliced into the statement
        // and must name a real column. For started_at the insert has already stored the right age.
        if (std::string(clock) != "started_at")
            exec("UPDATE renewals SET " + std::string(clock) + " = $2 WHERE id = $1::uuid", id,
                 ago(age));
        return id;
    }
    // An empty result means that no alert was raised, which some tests rely on.
    std::string messages() {
        std::string all;
        for (const auto& e : state_.activity->recent(100)) all += e.message + "\n";
        return all;
    }
};

// The queue limit is 1800 s and includes the boundary: edge, at exactly 1800 s, moves, while
// young, at 1740 s, stays. in_progress falls under the same limit as queued. The issued limit lies
// between 59 and 61 minutes.
TEST_F(Watchdog, QueueAndIssueTimeouts) {
    ScopedEnv verify("KORVANE_RENEWAL_VERIFY_TIMEOUT_SECS", nullptr);
    auto late = renewal("queued", "queued_at", 31min);
    auto edge = renewal("in_progress", "queued_at", 1800s);
    auto young = renewal("queued", "queued_at", 29min);
    // The helper sets only started_at here, and its 40 minutes are enough to make the row due.
    auto by_start = renewal("queued", "started_at", 40min);
    auto issued = renewal("issued", "issued_at", 61min);
    // A reason already on the row must outlive the timeout, and the alert quotes it in place of
    // the generic text.
    exec("UPDATE renewals SET error_message = 'CA said no' WHERE id = $1::uuid", issued);
    auto fresh_issued = renewal("issued", "issued_at", 59min);

    // Capture has to begin before the run, or the summary line would be missed.
    testsupport::LogCapture logs;
    lifecycle::run_renewal_watchdog(state_);

    for (const auto& id : {late, edge, by_start, issued}) {
        EXPECT_EQ(col(id, "status"), "timed_out") << id;
        EXPECT_EQ(col(id, "last_transition_source"), "lifecycle_watchdog");
        EXPECT_EQ(col(id, "timed_out_at"), core::format_canonical(kNow));
        EXPECT_EQ(col(id, "completed_at"), core::format_canonical(kNow));
    }
    EXPECT_EQ(col(young, "status"), "queued");
    EXPECT_EQ(col(fresh_issued, "status"), "issued");
    EXPECT_EQ(col(late, "error_message"), "renewal queue timeout");
    EXPECT_EQ(col(issued, "error_message"), "CA said no");

    auto feed = messages();
    EXPECT_NE(feed.find("Renewal timed out for `w.example` - renewal queue timeout. Open the "
                        "endpoint to retry."),
              std::string::npos)
        << feed;
    EXPECT_NE(feed.find("Renewal timed out for `w.example` - CA said no. Open the endpoint to "
                        "retry."),
              std::string::npos)
        << feed;
    // One count covers both limits: late, edge and by_start from the queue plus issued make 4.
    EXPECT_NE(logs.text().find("Renewal watchdog timed out stale renewals count=4"),
              std::string::npos)
        << logs.text();
}

TEST_F(Watchdog, InstalledPastTheLimitNeedsAction) {
    // The blanks are trimmed, giving 600 s. Then 11 minutes (660 s) is over the limit and 9
    // minutes (540 s) is under it; at the default of 1800 s neither row would move.
    ScopedEnv verify("KORVANE_RENEWAL_VERIFY_TIMEOUT_SECS", " 600 ");
    auto old = renewal("installed", "installed_at", 11min);
    exec("UPDATE renewals SET error_message = 'kept' WHERE id = $1::uuid", old);
    auto young = renewal("installed", "installed_at", 9min);
    lifecycle::run_renewal_watchdog(state_);
    EXPECT_EQ(col(old, "status"), "action_needed");
    EXPECT_EQ(col(old, "status_detail"), "verification_timeout");
    EXPECT_EQ(col(old, "error_message"), "kept");
    // action_needed does not end the renewal, so both end times stay empty.
    EXPECT_EQ(col(old, "timed_out_at"), "");
    EXPECT_EQ(col(old, "completed_at"), "");
    EXPECT_EQ(col(young, "status"), "installed");
    EXPECT_NE(messages().find("Renewal for `w.example` is awaiting verification - the certificate "
                              "installed but has not been confirmed live. Open the endpoint to "
                              "check."),
              std::string::npos)
        << messages();
}

TEST_F(Watchdog, VerifiedWithoutConfirmationTimesOut) {
    auto seen = renewal("verified", "verified_at", 3h);
    // The scan is 97 hours older than the verification, so it cannot confirm the new certificate.
    // What it changes is the wording: the renewal with a matching scan gets the more specific
    // detail and error text.
    add_scan("w.example", 443, {}, ago(100h), {}, "external", {}, std::string("t-w"));
    auto unseen = renewal("verified", "verified_at", 3h, std::string("other.example"));
    // The helper gives each row the target t-w, which is also the scan's. Changing it along with
    // the host leaves this row nothing in common with the scan.
    exec("UPDATE renewals SET target_id = 't-other' WHERE id = $1::uuid", unseen);
    lifecycle::run_renewal_watchdog(state_);
    EXPECT_EQ(col(seen, "status"), "timed_out");
    EXPECT_EQ(col(seen, "status_detail"), "external_confirmation_missing");
    EXPECT_EQ(col(seen, "error_message"),
              "renewal verification timeout - external confirmation never observed");
    EXPECT_EQ(col(unseen, "status"), "timed_out");
    EXPECT_EQ(col(unseen, "status_detail"), "");
    EXPECT_EQ(col(unseen, "error_message"), "renewal verification timeout");
}

TEST_F(Watchdog, PendingRetriesAndTheLongTail) {
    // Serves as the renewal that both retries point to through retry_of.
    auto origin = renewal("failed", "started_at", 2h);
    auto retry = renewal("pending", "started_at", 31min);
    auto parked_retry = renewal("pending", "started_at", 31min);
    auto old_pending = renewal("pending", "started_at", 8 * 24h);
    auto anon = renewal("pending", "started_at", 8 * 24h, std::nullopt);
    // The link makes these rows rollback retries, which are cancelled with their own error text
    // long before the seven-day sweep: 31 minutes is enough.
    exec("UPDATE renewals SET retry_of = $1::uuid WHERE id IN ($2::uuid, $3::uuid)", origin, retry,
         parked_retry);
    // Age and link are the same as for retry, so only this detail explains why the row stays
    // pending.
    exec("UPDATE renewals SET status_detail = 'dns_challenge_pending' WHERE id = $1::uuid",
         parked_retry);
    lifecycle::run_renewal_watchdog(state_);
    EXPECT_EQ(col(retry, "status"), "cancelled");
    EXPECT_EQ(col(retry, "error_message"), "rollback-retry renewal never dispatched");
    EXPECT_EQ(col(parked_retry, "status"), "pending");
    EXPECT_EQ(col(old_pending, "status"), "cancelled");
    EXPECT_EQ(col(old_pending, "error_message"), "pending renewal abandoned (long-tail sweep)");
    // The sweep does not depend on a hostname: a row without one is cancelled too.
    EXPECT_EQ(col(anon, "status"), "cancelled");
    // Cancelled renewals raise no alert.
    EXPECT_EQ(messages(), "");
}

// A manual DNS-01 order parked in "queued" waits for the operator: the queue
// timeout leaves it, the seven-day bound ends it.
TEST_F(Watchdog, ParkedManualDnsOrdersWaitForTheOperator) {
    // At 31 minutes a queued row would otherwise time out; the detail set below is what holds it
    // back.
    auto parked = renewal("queued", "queued_at", 31min);
    auto abandoned = renewal("queued", "started_at", 8 * 24h);
    exec(
        "UPDATE renewals SET status_detail = 'dns_challenge_pending'"
        " WHERE id IN ($1::uuid, $2::uuid)",
        parked, abandoned);
    lifecycle::run_renewal_watchdog(state_);
    EXPECT_EQ(col(parked, "status"), "queued");
    EXPECT_EQ(col(parked, "error_message"), "");
    // The status cancelled, not timed_out, shows which rule took the row: the long-tail sweep,
    // which reaches parked queued rows as well as pending ones.
    EXPECT_EQ(col(abandoned, "status"), "cancelled");
    EXPECT_EQ(col(abandoned, "error_message"), "pending renewal abandoned (long-tail sweep)");
}

TEST_F(Watchdog, AlertForARenewalWithoutHost) {
    renewal("queued", "queued_at", 1h, std::nullopt);
    lifecycle::run_renewal_watchdog(state_);
    auto events = state_.activity->recent(10);
    // ASSERT ends the test on a wrong count, so events[0] is never read from an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              "Renewal timed out for `(unknown host)` - renewal queue timeout. Open the endpoint "
              "to retry.");
    // The placeholder belongs to the text alone; the event's own hostname stays unset.
    EXPECT_FALSE(events[0].hostname);
}

TEST_F(Watchdog, AFailedRuleKeepsEarlierMovesAndAlertsNothing) {
    auto queued = renewal("queued", "queued_at", 1h);
    renewal("verified", "verified_at", 3h);
    // Without this column the verified rule's query fails, while the queue rule, which runs
    // earlier, does not need it.
    exec("ALTER TABLE scans RENAME COLUMN vantage TO vantage_gone");
    testsupport::LogCapture logs;
    lifecycle::run_renewal_watchdog(state_);
    // The earlier move stays in the database; the later failure does not roll it back.
    EXPECT_EQ(col(queued, "status"), "timed_out");
    EXPECT_NE(logs.text().find("Renewal watchdog failed error=\"timeout_stale_renewals verified\""),
              std::string::npos)
        << logs.text();
    // A run that fails raises no alerts, even for the row it had already moved.
    EXPECT_EQ(messages(), "");
}

TEST(WatchdogLimits, VerifyTimeoutFromTheEnvironment) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    // Surrounding blanks and a plus sign are accepted. Text that is not a whole number falls back
    // to the default, so "12.5" gives 1800 and not 12. Zero and negative values pass through
    // unchanged.
    const Case cases[] = {{nullptr, 1800}, {"", 1800}, {"abc", 1800}, {"12.5", 1800},
                          {" 600 ", 600},  {"0", 0},   {"-60", -60},  {"+90", 90}};
    for (const auto& c : cases) {
        ScopedEnv env("KORVANE_RENEWAL_VERIFY_TIMEOUT_SECS", c.value);
        EXPECT_EQ(lifecycle::renewal_verify_timeout_secs(), c.expected)
            << (c.value ? c.value : "unset");
    }
    // A huge limit is clamped: the cutoff still has a date.
    auto huge = lifecycle::watchdog_cutoffs(kNow, std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(core::parse_rfc3339(huge.installed));
    // A negative limit puts the cutoff after now. Both sides are texts, so the comparison relies
    // on the canonical form sorting in time order.
    auto negative = lifecycle::watchdog_cutoffs(kNow, std::numeric_limits<std::int64_t>::min());
    EXPECT_GT(negative.installed, core::format_canonical(kNow));
    EXPECT_EQ(lifecycle::watchdog_cutoffs(kNow, 600).installed, ago(600s));
}

}  // namespace
