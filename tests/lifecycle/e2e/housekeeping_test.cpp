// The housekeeping steps of the real binary's first sweep, and its DNS-01
// retry, over rows laid before it starts.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "lifecycle/e2e/fixture.hpp"
#include "support/http_receiver.hpp"

namespace lifecycle_e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Each test lays renewals, agents, commands or webhook rows in the database, starts the real
// binary, and then reads tables, the activity feed and the binary's output to see what it made of
// them. Everything that the first sweep must find, environment settings included, has to be in
// place before the start, since that sweep runs once and its closing line is what `first_sweep`
// waits for. Work done outside the sweep, such as webhook sending and the DNS retry, gives no such
// signal, so those results are polled with a deadline. The host name ties a renewal to its
// profile, and the receiver's URL ties a delivery to its watchlist row.
class Housekeeping : public FirstSweep {
  protected:
    // A renewal of `host` in `status` whose `clock` column (and start) lies `age` back.
    std::string renewal(const std::string& host, const std::string& status, const char* clock,
                        std::chrono::seconds age) {
        RenewalSpec r;
        r.hostname = host;
        r.target_id = "t-" + host;
        r.status = status;
        r.started_at = from_now(-age);
        const auto id = add_renewal(r);
        // The column name is spliced into the statement because a bind parameter can stand only
        // for a value, so `clock` has to be a column literal from the test. The age itself is
        // still bound.
        exec("UPDATE renewals SET " + std::string(clock) + " = $2 WHERE id = $1::uuid", id,
             from_now(-age));
        return id;
    }
    // `column` may be any SQL expression over the row, which lets a test join two columns with
    // `||` and check both in one comparison. If either column is null the whole joined value is
    // null, so the comparison fails as well.
    std::string col(const std::string& id, const std::string& column) {
        return value("SELECT " + column + " FROM renewals WHERE id = $1::uuid", id);
    }
};

TEST_F(Housekeeping, TheWatchdogTimesOutAndFlagsStalledRenewalsButNotParkedOrders) {
    // Has to be set before `first_sweep` starts the process. 600 s is 10 minutes, so the installed
    // renewal below, 11 minutes old, is one minute past it.
    env_["KORVANE_RENEWAL_VERIFY_TIMEOUT_SECS"] = "600";
    const auto queued = renewal("q.example.test", "queued", "queued_at", 31min);
    const auto installed = renewal("i.example.test", "installed", "installed_at", 11min);
    // A manual DNS-01 order waits for its operator.
    bind_profile("m.example.test", "local_dns");
    // Same status, clock and age as the renewal of `q.example.test`. The two differ only in the
    // bound `local_dns` profile and the pending DNS detail, so whatever spares this one must come
    // from those.
    const auto parked = renewal("m.example.test", "queued", "queued_at", 31min);
    exec("UPDATE renewals SET status_detail = 'dns_challenge_pending' WHERE id = $1::uuid", parked);

    first_sweep();
    // State and source are read together: the row must be timed out, and it must be the watchdog
    // that did it.
    EXPECT_EQ(col(queued, "status || ' ' || last_transition_source"),
              "timed_out lifecycle_watchdog");
    EXPECT_THAT(feed(), Contains("Renewal timed out for `q.example.test` - renewal queue "
                                 "timeout. Open the endpoint to retry."));
    EXPECT_EQ(col(installed, "status || ' ' || status_detail"),
              "action_needed verification_timeout");
    // Both values are exactly what was laid down, which shows that the sweep left the order alone
    // although a queued renewal of the same age was timed out.
    EXPECT_EQ(col(parked, "status || ' ' || status_detail"), "queued dns_challenge_pending");
}

TEST_F(Housekeeping, CommandsAndVeskosAreKeptInStep) {
    const auto edge1 = add_agent("edge-1");
    const auto serving = add_serving("w.example.test", 443, edge1);
    // This command stays undelivered, as no simulated Vesko is started for `edge-1`. Its id is
    // needed twice below, for the command's own status and for the marker on the serving.
    const auto never =
        add_command(edge1, "scan_target", R"({"hostname":"w.example.test","port":443})");
    // The serving remembers its last command as `<command>_<state>:<command id>`. Expiry has to
    // rewrite this marker along with the command row, so the same id must come back as
    // `scan_target_expired:<id>`.
    exec("UPDATE servings SET last_command_status = 'scan_target_queued:' || $2 WHERE id = $1",
         serving, never);
    const auto edge3 = add_agent("edge-3");
    // Three hours of silence is what makes `edge-3` count as dark. It gets no command, which keeps
    // its feed message apart from the expiry message of `edge-1`.
    exec("UPDATE agents SET last_seen = $2 WHERE id = $1::uuid", edge3, from_now(-3h));
    const auto edge2 = add_agent("edge-2", "suspended");
    const auto held = add_serving("h.example.test", 443, edge2);
    // An UPDATE creates no row, so the host's record must exist by now; this therefore comes after
    // `add_serving`. With autopilot on and its only agent suspended, the endpoint is one that the
    // sweep should degrade.
    exec(
        "UPDATE hostname_records SET fleet_state = 'fleet_autopilot', autopilot_enabled = 1"
        " WHERE hostname = 'h.example.test'");

    first_sweep();
    EXPECT_EQ(value("SELECT status FROM commands WHERE id = $1::uuid", never), "expired");
    EXPECT_EQ(value("SELECT last_command_status FROM servings WHERE id = $1", serving),
              "scan_target_expired:" + never);
    const auto messages = feed();
    EXPECT_THAT(messages,
                Contains("Command `scan_target` for `w.example.test` expired: it was never "
                         "delivered - Vesko `edge-1` was offline past the delivery window, and "
                         "it will not be retried automatically."));
    // Counts equal messages instead of asking whether one is present, so a dark Vesko announced
    // twice within the sweep fails the test.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Vesko `edge-3` has gone dark - no report recently. Commands sent to it "
                         "are not delivered."),
              1)
        << ::testing::PrintToString(messages);

    EXPECT_EQ(value("SELECT agent_status FROM servings WHERE id = $1", held), "failed");
    EXPECT_EQ(value("SELECT fleet_state FROM hostname_records WHERE hostname = 'h.example.test'"),
              "fleet_degraded");
    // Joins the number of rows with the actor, so one string proves that a single audit row was
    // written and that the lifecycle system wrote it. The audit target is the serving's id, not
    // the host name.
    EXPECT_EQ(value("SELECT count(*) || ' ' || min(actor) FROM audit_log"
                    " WHERE event_type = 'fleet_degraded' AND target_id = $1",
                    held),
              "1 system:lifecycle");
}

TEST_F(Housekeeping, RolledBackChainsCloseAndDueWebhooksAreSent) {
    testsupport::Receiver rx(200);
    exec("INSERT INTO watchlist (id, target_id, webhook_url) VALUES ('w1', 'w.example.test', $1)",
         rx.url());
    // A retry time one minute in the past makes the row due as soon as the sender looks, and 0 of
    // 10 attempts leaves it far from giving up.
    exec(
        "INSERT INTO webhook_deliveries (id, webhook_url, event_type, payload_json, status,"
        " attempt_count, max_attempts, next_retry_at, created_at) VALUES ('d1', $1,"
        " 'deployment.verified', '{\"n\":\"d1\"}', 'pending', 0, 10, $2, $2)",
        rx.url(), from_now(-1min));
    RenewalSpec r;
    r.status = "rolled_back";
    const auto rolled = add_renewal(r);
    // 61 minutes puts the rollback just over an hour back. The database's own clock is used here,
    // in place of a time formatted by the test.
    exec("UPDATE renewals SET rollback_at = now() - interval '61 minutes' WHERE id = $1::uuid",
         rolled);

    first_sweep();
    // No WHERE is needed, because the one renewal laid above is the only one in this test. The
    // source column tells this closing apart from an ordinary failure.
    EXPECT_EQ(value("SELECT status || ' ' || last_transition_source FROM renewals"),
              "failed rollback_chain_exhausted");
    // The sweep's closing line says nothing about webhooks, which are sent apart from it, so the
    // delivery's status is polled.
    EXPECT_EQ(wait_value("delivered", 30s, "SELECT status FROM webhook_deliveries"), "delivered");
    // Fatal on purpose: the next line indexes the first request. Exactly one also rules out the
    // same row being sent twice.
    ASSERT_EQ(rx.requests().size(), 1u) << ostrel_->output();
    EXPECT_EQ(rx.requests()[0].body, R"({"n":"d1"})");
    EXPECT_THAT(ostrel_->output(), HasSubstr("Webhook delivery succeeded"));
}

// Webhooks go out apart from the sweep: while a receiver that never answers
// holds its first delivery, sweeps keep completing and another receiver's
// rows, also those queued later, are delivered.
TEST_F(Housekeeping, AReceiverThatNeverAnswersHoldsNeitherTheSweepNorOtherReceivers) {
    // One sweep per second, so that several can close while the silent receiver is still holding
    // its first delivery.
    env_["KORVANE_TEST_SWEEP_PERIOD_SECS"] = "1";
    testsupport::Receiver rx(200);
    // Connections wait in the backlog of a socket that never accepts.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    // Zero initialisation leaves the port at 0, which makes `bind` pick a free one; `getsockname`
    // below reads back the number that goes into the URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Once the socket listens, the kernel completes handshakes by itself. The sender therefore
    // connects at once and then waits for a response that never comes, which is a harder case than
    // a refused connection.
    ASSERT_EQ(::listen(silent, 64), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto silent_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hook";
    const auto queue = [&](const std::string& id, const std::string& url,
                           std::chrono::seconds ago) {
        exec(
            "INSERT INTO webhook_deliveries (id, webhook_url, event_type, payload_json, status,"
            " attempt_count, max_attempts, next_retry_at, created_at) VALUES ($1, $2,"
            " 'deployment.verified', '{}', 'pending', 0, 10, $3, $3)",
            id, url, from_now(-ago));
    };
    exec(
        "INSERT INTO watchlist (id, target_id, webhook_url) VALUES ('w1', 'a.example.test', $1),"
        " ('w2', 'b.example.test', $2)",
        silent_url, rx.url());
    // These fifty rows fell due 600 s down to 551 s ago, all before `r1` at 60 s. A sender that
    // worked through one queue, oldest first, would have to get past every one of them before
    // reaching the healthy receiver.
    for (int i = 0; i < 50; ++i)
        queue("s" + std::to_string(i), silent_url, 600s - std::chrono::seconds(i));
    queue("r1", rx.url(), 60s);

    start_binary();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(wait_value("delivered", 60s, "SELECT status FROM webhook_deliveries WHERE id = 'r1'"),
              "delivered")
        << ostrel_->output();
    // Queued only after `r1` has arrived, so it shows that rows added to a running binary also get
    // past the silent receiver.
    queue("r2", rx.url(), 1s);
    EXPECT_EQ(wait_value("delivered", 60s, "SELECT status FROM webhook_deliveries WHERE id = 'r2'"),
              "delivered")
        << ostrel_->output();
    // Sweeps kept closing meanwhile (one sweep that sent the silent
    // receiver's rows would wait 30 s on each).
    const auto sweeps_closed = [&] {
        // Works on one copy of the output. Each search resumes one character after the last hit,
        // so no closing line is counted twice.
        const auto out = ostrel_->output();
        std::size_t n = 0;
        for (auto at = out.find("lifecycle sweep complete"); at != std::string::npos;
             at = out.find("lifecycle sweep complete", at + 1))
            ++n;
        return n;
    };
    // Waits up to 300 × 100 ms, or 30 s, and stops early at the second closed sweep.
    for (int i = 0; i < 300 && sweeps_closed() < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_GE(sweeps_closed(), 2u) << ostrel_->output();
    ::close(silent);
}

// Twenty receivers that take the connection and never answer, five due rows
// each, cannot starve a healthy one: each row queued for it is delivered
// within 10 s, also while the silent ones are tried again.
TEST_F(Housekeeping, TwentySilentReceiversLeaveAHealthyOneItsTurn) {
    testsupport::Receiver rx(200);
    std::vector<int> silent;
    // Shared by the normal end and the early return after a failed start, so that both paths close
    // the listening sockets. Clearing the list makes a second call harmless.
    const auto close_silent = [&] {
        for (const int fd : silent) ::close(fd);
        silent.clear();
    };
    const auto queue = [&](const std::string& id, const std::string& url,
                           std::chrono::seconds ago) {
        exec(
            "INSERT INTO webhook_deliveries (id, webhook_url, event_type, payload_json, status,"
            " attempt_count, max_attempts, next_retry_at, created_at) VALUES ($1, $2,"
            " 'deployment.verified', '{}', 'pending', 0, 10, $3, $3)",
            id, url, from_now(-ago));
    };
    for (int r = 0; r < 20; ++r) {
        // Connections wait in the backlog of a socket that never accepts.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 64), 0);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        const auto url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hook";
        exec("INSERT INTO watchlist (id, target_id, webhook_url) VALUES ($1, $2, $3)",
             "s" + std::to_string(r), "s" + std::to_string(r) + ".example.test", url);
        // Five rows for each of twenty receivers makes 100 rows, due 600 s to 596 s ago. All are
        // older than the healthy receiver's rows, which are due only from the moment they are
        // queued.
        for (int i = 0; i < 5; ++i)
            queue("s" + std::to_string(r) + "-" + std::to_string(i), url,
                  std::chrono::seconds(600 - i));
    }
    exec("INSERT INTO watchlist (id, target_id, webhook_url) VALUES ('h', 'h.example.test', $1)",
         rx.url());

    start_binary();
    // A plain check in place of ASSERT, because the sockets must be closed before leaving. A fatal
    // failure inside `start_binary` returns from that function only, so it has to be looked for
    // here.
    if (HasFatalFailure()) return close_silent();
    // The first row waits at most for the first pass after start.
    for (int n = 0; n < 5; ++n) {
        const auto id = "h" + std::to_string(n);
        // Taken before the insert, so the time printed on failure includes queueing the row as
        // well as waiting for it.
        const auto queued = std::chrono::steady_clock::now();
        queue(id, rx.url(), 0s);
        const auto status =
            wait_value("delivered", 10s, "SELECT status FROM webhook_deliveries WHERE id = $1", id);
        EXPECT_EQ(status, "delivered") << id << " waited past 10 s ("
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - queued)
                                              .count()
                                       << " ms)";
        // Pauses of 3 s and 7 s take turns, 23 s over the five rows. The rows thus land at
        // different points of the silent receivers' attempts and retries instead of in one burst.
        std::this_thread::sleep_for(std::chrono::seconds(n % 2 ? 7 : 3));
    }
    // Every silent receiver was tried, and backed off as a whole.
    EXPECT_EQ(wait_value("20", 40s, "SELECT count(*) FROM webhook_receivers WHERE failures > 0"),
              "20")
        << ostrel_->output();
    close_silent();
}

// The retry's first pass comes 30 s after start.
TEST_F(Housekeeping, AParkedOrderWithoutAManualProfileTimesOutOnTheDnsRetry) {
    // Unlike the parked order in the watchdog test, this host has no profile bound. Ten minutes is
    // past the 5 minutes named in the error message but well short of the 31 minutes used for the
    // queue timeout.
    const auto id = renewal("w.example.test", "queued", "queued_at", 10min);
    exec(
        "UPDATE renewals SET status_detail = 'dns_challenge_pending',"
        " metadata = '{\"domains\":[\"w.example.test\"]}' WHERE id = $1::uuid",
        id);
    start_binary();
    ASSERT_FALSE(HasFatalFailure());
    // With the first retry pass 30 s after start, 90 s leaves ample room for a slow machine.
    EXPECT_EQ(wait_value("failed", 90s, "SELECT status FROM renewals WHERE id = $1::uuid", id),
              "failed")
        << ostrel_->output();
    EXPECT_EQ(col(id, "error_message"),
              "DNS verification timed out - TXT record not found within 5 minutes. Start again "
              "with Renew Now; the record value will change.");
    // Names the DNS retry as the one that closed the order; the watchdog would have left
    // `lifecycle_watchdog` here.
    EXPECT_EQ(col(id, "last_transition_source"), "dns_timeout");
}

}  // namespace
}  // namespace lifecycle_e2e
