#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <map>

#include "core/encoding.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/inventory/watchlist.hpp"
#include "db/settings/webhooks.hpp"
#include "support/activity_fixtures.hpp"
#include "notifications/webhook_delivery.hpp"
#include "notifications/webhook_queue.hpp"
#include "notifications/webhook_secret.hpp"
#include "notifications/webhook_sender.hpp"
#include "support/database.hpp"
#include "support/http_receiver.hpp"

namespace {

using namespace std::chrono_literals;

const auto kT0 = *core::parse_rfc3339("2024-05-01T12:00:00+00:00");

struct WebhookFixture {
    testsupport::TestDatabase tdb;
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(kT0);
    db::Pool& pool() { return *tdb.pool(); }

    void watch(const std::string& id, const std::string& target, std::optional<std::string> url,
               std::optional<int> threshold = 85, int enabled = 1) {
        db::watchlist::insert_watchlist(pool(), id, target, url, std::nullopt);
        pool().autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE watchlist SET score_threshold = $1, enabled = $2 WHERE id = $3",
                           threshold, enabled, id);
        });
    }
    pqxx::result deliveries() {
        return pool().autocommit([](pqxx::nontransaction& tx) {
            return tx.exec(
                "SELECT id, webhook_url, event_type, payload_json, status, attempt_count, "
                "max_attempts, last_attempt_at, next_retry_at, last_error, created_at, "
                "delivered_at FROM webhook_deliveries ORDER BY created_at, webhook_url");
        });
    }
    void queue(const std::string& id, const std::string& url, const std::string& next_retry,
               int attempts = 0) {
        db::webhooks::insert_webhook_delivery(pool(), id, url, "deployment.verified",
                                              "{\"n\":\"" + id + "\"}", next_retry,
                                              "2024-05-01T11:00:00+00:00");
        pool().autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE webhook_deliveries SET attempt_count = $1 WHERE id = $2",
                           attempts, id);
        });
    }
    notifications::DeliveryOptions options() {
        notifications::DeliveryOptions o;
        o.clock = clock;
        o.client.total_timeout = 5s;
        return o;
    }
};

TEST(ScoreWebhooks, ThresholdsAndEntryFilters) {
    KORVANE_REQUIRE_DB();
    struct Case {
        std::optional<int> threshold;
        int enabled;
        std::optional<std::string> url;
        int score;
        bool queued;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1, "http://h/x", 69, true}, {std::nullopt, 1, "http://h/x", 70, false},
        {85, 1, "http://h/x", 84, true},           {85, 1, "http://h/x", 85, false},
        {85, 0, "http://h/x", 10, false},          {85, 1, "", 10, false},
        {85, 1, std::nullopt, 10, false},
    };
    for (const auto& c : cases) {
        WebhookFixture f;
        f.watch("w1", "target-1", c.url, c.threshold, c.enabled);
        notifications::evaluate_and_notify(f.pool(), "target-1", "a.example", 443, c.score, "Weak",
                                           *f.clock);
        EXPECT_EQ(f.deliveries().size(), c.queued ? 1u : 0u)
            << "threshold " << c.threshold.value_or(-1) << " score " << c.score;
    }
}

TEST(ScoreWebhooks, BodyAndRowOfAQueuedDelivery) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    f.watch("w1", "target-1", "http://h/one");
    f.watch("w2", "target-1", "http://h/two");
    testactivity::LogCapture log;
    notifications::evaluate_and_notify(f.pool(), "target-1", "a.example", 8443, 60, "Weak",
                                       *f.clock);
    auto rows = f.deliveries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["payload_json"].as<std::string>(),
              "{\"event\":\"score_below_threshold\",\"target\":{\"hostname\":\"a.example\","
              "\"port\":8443},\"detail\":{\"score\":60,\"threshold\":85},\"score\":{\"current\":60,"
              "\"tier\":\"Weak\"},\"timestamp\":\"2024-05-01T12:00:00+00:00\"}");
    EXPECT_EQ(rows[0]["event_type"].as<std::string>(), "score_below_threshold");
    EXPECT_EQ(rows[0]["status"].as<std::string>(), "pending");
    EXPECT_EQ(rows[0]["attempt_count"].as<int>(), 0);
    EXPECT_EQ(rows[0]["max_attempts"].as<int>(), 10);
    EXPECT_EQ(rows[0]["next_retry_at"].as<std::string>(), rows[0]["created_at"].as<std::string>());
    EXPECT_TRUE(core::is_uuid(rows[0]["id"].as<std::string>()));
    EXPECT_NE(log.text().find("Webhook queued for delivery"), std::string::npos);
}

TEST(ScoreWebhooks, EntriesOfFleetEndpointsAreMatchedByHostAndPort) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    f.pool().autocommit([](pqxx::nontransaction& tx) {
        tx.exec("INSERT INTO hostname_records (id, hostname) VALUES ('hr-1', 'a.example')");
    });
    f.watch("w1", "hr-1", "http://h/fleet");
    notifications::evaluate_and_notify(f.pool(), "scan-target", "a.example", 443, 10, "Failing",
                                       *f.clock);
    EXPECT_EQ(f.deliveries().size(), 1u);
    // The same record scored on another port is another endpoint.
    notifications::evaluate_and_notify(f.pool(), "scan-target-2", "a.example", 8443, 10, "Failing",
                                       *f.clock);
    EXPECT_EQ(f.deliveries().size(), 1u);
}

notifications::CertDeploymentRow deployment(const std::string& status) {
    notifications::CertDeploymentRow d{
        .id = "0b7e7d1c-6f58-4a3e-9d1e-3c6f7a1b2c3d",
        .renewal_id = core::RenewalId::stored("5d0b1f0e-1c2a-4b3c-8d4e-5f6a7b8c9d0e")};
    d.hostname = "a.example";
    d.port = 443;
    d.verification_status = status;
    d.deployed_fingerprint = "sha256:ab";
    d.post_score = 90;
    return d;
}

TEST(DeploymentWebhooks, QueuedPerResolvedEntryWithNullsForMissingScores) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    f.pool().autocommit([](pqxx::nontransaction& tx) {
        tx.exec("INSERT INTO hostname_records (id, hostname) VALUES ('hr-1', 'a.example')");
        tx.exec(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, cert_cn) VALUES "
            "('11111111-2222-4333-8444-555555555555', 'v1', '2024-01-01T00:00:00+00:00', "
            "'2024-01-01T00:00:00+00:00', 'v1')");
        tx.exec(
            "INSERT INTO servings (id, hostname, port, agent_id) VALUES ('sv-1', 'a.example', "
            "8443, '11111111-2222-4333-8444-555555555555')");
    });
    f.watch("w1", "hr-1", "http://h/a");
    f.watch("w2", "sv-1", "http://h/b");
    f.watch("w3", "nothing", "http://h/c");
    f.watch("w4", "hr-1", "http://h/d", 85, 0);

    EXPECT_EQ(notifications::queue_deployment_webhook(f.pool(), deployment("pending"), *f.clock),
              0);
    EXPECT_EQ(notifications::queue_deployment_webhook(f.pool(), deployment("mismatch"), *f.clock),
              2);
    auto rows = f.deliveries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["webhook_url"].as<std::string>(), "http://h/a");
    EXPECT_EQ(rows[1]["webhook_url"].as<std::string>(), "http://h/b");
    EXPECT_EQ(rows[0]["event_type"].as<std::string>(), "deployment.mismatch");
    EXPECT_EQ(rows[0]["payload_json"].as<std::string>(),
              "{\"event\":\"deployment.mismatch\",\"renewal_id\":\"5d0b1f0e-1c2a-4b3c-8d4e-"
              "5f6a7b8c9d0e\",\"deployment_id\":\"0b7e7d1c-6f58-4a3e-9d1e-3c6f7a1b2c3d\","
              "\"hostname\":\"a.example\",\"port\":443,\"verification_status\":\"mismatch\","
              "\"pre_score\":null,\"post_score\":90,\"score_delta\":null,\"deployed_fingerprint\":"
              "\"sha256:ab\",\"served_fingerprint\":null,\"verified_at\":null,\"timestamp\":"
              "\"2024-05-01T12:00:00+00:00\"}");

    auto entries = db::watchlist::list_watchlist_webhooks_for_hostname(f.pool(), "a.example");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].port, 8443);  // the serving's own port
}

TEST(DeploymentWebhooks, FailedInsertIsLoggedAtError) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    f.pool().autocommit([](pqxx::nontransaction& tx) {
        tx.exec("INSERT INTO hostname_records (id, hostname) VALUES ('hr-1', 'a.example')");
        tx.exec(
            "ALTER TABLE webhook_deliveries ADD CONSTRAINT no_rows CHECK (event_type = 'none')");
    });
    f.watch("w1", "hr-1", "http://h/a");
    testactivity::LogCapture log;
    EXPECT_EQ(notifications::queue_deployment_webhook(f.pool(), deployment("verified"), *f.clock),
              0);
    EXPECT_NE(log.text().find("ERROR"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Failed to queue deployment webhook delivery"), std::string::npos);
}

TEST(WebhookDelivery, SignatureIsTheHexHmacOfTheExactBody) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    testsupport::Receiver rx(204);
    f.queue("d1", rx.url(), "2024-05-01T11:59:59+00:00");
    auto lookup = [](const std::string&) { return std::string("s3cret"); };
    EXPECT_EQ(notifications::process_pending_webhooks(f.pool(), lookup, f.options()), 1);
    auto got = rx.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, "{\"n\":\"d1\"}");
    EXPECT_EQ(got[0].headers["content-type"], "application/json");
    const auto mac = crypto::hmac_sha256(crypto::view("s3cret"), crypto::view(got[0].body));
    EXPECT_EQ(got[0].headers["x-korvane-signature"], core::hex_encode(mac));
    auto row = f.deliveries()[0];
    EXPECT_EQ(row["status"].as<std::string>(), "delivered");
    EXPECT_EQ(row["attempt_count"].as<int>(), 1);
    EXPECT_EQ(row["delivered_at"].as<std::string>(), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(row["last_attempt_at"].as<std::string>(), "2024-05-01T12:00:00+00:00");
}

TEST(WebhookDelivery, ServerErrorSchedulesARetryAfterTheBackOff) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    testsupport::Receiver rx(500);
    f.queue("d1", rx.url(), "2024-05-01T12:00:00+00:00");
    EXPECT_EQ(notifications::process_pending_webhooks(
                  f.pool(), [](const std::string&) { return std::string(); }, f.options()),
              1);
    auto row = f.deliveries()[0];
    EXPECT_EQ(row["status"].as<std::string>(), "retrying");
    EXPECT_EQ(row["attempt_count"].as<int>(), 1);
    EXPECT_EQ(row["last_error"].as<std::string>(), "Webhook returned HTTP 500");
    EXPECT_EQ(row["next_retry_at"].as<std::string>(), "2024-05-01T12:00:05+00:00");
    // With no secret known for the URL the key is empty.
    EXPECT_EQ(rx.requests()[0].headers["x-korvane-signature"],
              notifications::sign_payload("{\"n\":\"d1\"}", ""));
    // Not due again until the back-off has passed.
    EXPECT_EQ(notifications::process_pending_webhooks(
                  f.pool(), [](const std::string&) { return std::string(); }, f.options()),
              0);
}

TEST(WebhookDelivery, CredentialsInTheUrlAreSentButNeverLogged) {
    KORVANE_REQUIRE_DB();
    for (int status : {204, 500, 503}) {
        WebhookFixture f;
        testsupport::Receiver rx(status);
        const auto url = "http://hookuser:hook-pw-9@127.0.0.1:" + std::to_string(rx.port()) + "/x";
        f.queue("d1", url, "2024-05-01T12:00:00+00:00", status == 503 ? 9 : 0);
        testactivity::LogCapture log;
        notifications::process_pending_webhooks(
            f.pool(), [](const std::string&) { return std::string(); }, f.options());
        ASSERT_EQ(rx.requests().size(), 1u) << status;
        EXPECT_EQ(rx.requests()[0].headers["authorization"],
                  "Basic " + core::base64_encode(std::string("hookuser:hook-pw-9")))
            << status;
        const auto text = log.text();
        EXPECT_EQ(text.find("hook-pw-9"), std::string::npos) << text;
        EXPECT_NE(text.find("http://***@127.0.0.1:" + std::to_string(rx.port()) + "/x"),
                  std::string::npos)
            << text;
    }
}

TEST(WebhookDelivery, StatusRangesAndExhaustion) {
    KORVANE_REQUIRE_DB();
    struct Case {
        int status;
        int attempts_before;
        std::string want;
    };
    const std::vector<Case> cases = {
        {204, 0, "delivered"}, {299, 0, "delivered"}, {300, 0, "retrying"},
        {199, 0, "retrying"},  {500, 9, "exhausted"}, {500, 8, "retrying"},
    };
    for (const auto& c : cases) {
        WebhookFixture f;
        testsupport::Receiver rx(c.status);
        f.queue("d1", rx.url(), "2024-05-01T12:00:00+00:00", c.attempts_before);
        notifications::process_pending_webhooks(
            f.pool(), [](const std::string&) { return std::string(); }, f.options());
        auto row = f.deliveries()[0];
        EXPECT_EQ(row["status"].as<std::string>(), c.want) << c.status;
        EXPECT_EQ(row["attempt_count"].as<int>(), c.attempts_before + 1);
    }
}

TEST(WebhookDelivery, UnreachableEndpointIsAFailedAttempt) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    std::uint16_t port;
    {
        testsupport::Receiver gone;
        port = gone.port();
    }
    f.queue("d1", "http://127.0.0.1:" + std::to_string(port) + "/x", "2024-05-01T12:00:00+00:00");
    notifications::process_pending_webhooks(
        f.pool(), [](const std::string&) { return std::string(); }, f.options());
    auto row = f.deliveries()[0];
    EXPECT_EQ(row["status"].as<std::string>(), "retrying");
    EXPECT_FALSE(row["last_error"].as<std::string>().empty());
}

// A receiver that takes the connection and never answers holds only its
// own deliveries: the other receiver is served while it still waits.
TEST(WebhookDelivery, AStuckReceiverDelaysOnlyItsOwnDeliveries) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    testsupport::Receiver working(204);
    // Connections complete in the backlog of a socket that never accepts.
    const int stuck = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(stuck, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(stuck, 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(stuck, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto stuck_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hook";
    for (const char* id : {"s1", "s2", "s3"}) f.queue(id, stuck_url, "2024-05-01T11:00:00+00:00");
    for (const char* id : {"w1", "w2"}) f.queue(id, working.url(), "2024-05-01T11:30:00+00:00");

    auto options = f.options();
    options.client.total_timeout = 120s;  // longer than this test may wait
    std::atomic<bool> done{false};
    std::int64_t processed = 0;
    std::thread pass([&] {
        processed = notifications::process_pending_webhooks(
            f.pool(), [](const std::string&) { return std::string(); }, options);
        done = true;
    });
    for (int i = 0; i < 400 && working.requests().size() < 2; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(working.requests().size(), 2u);
    EXPECT_FALSE(done) << "the stuck receiver was not waited on";
    ::close(stuck);  // resets the waiting connection; the rest are refused
    pass.join();
    EXPECT_EQ(processed, 5);
    std::map<std::string, std::string> status;
    for (const auto& row : f.deliveries())
        status[row["id"].as<std::string>()] = row["status"].as<std::string>();
    EXPECT_EQ(status, (std::map<std::string, std::string>{{"s1", "retrying"},
                                                          {"s2", "retrying"},
                                                          {"s3", "retrying"},
                                                          {"w1", "delivered"},
                                                          {"w2", "delivered"}}));
}

// A socket that takes connections into its backlog and never accepts: a
// receiver that never answers. Closing it resets the waiting connections.
struct SilentReceiver {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::string url;
    SilentReceiver() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 64) != 0)
            throw std::runtime_error("silent receiver");
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hook";
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~SilentReceiver() { close(); }
};

// The sender's pass never waits for a receiver: a silent receiver with a
// full batch of due rows holds only its own, and rows that fall due later
// for the others go out at the next pass while it still waits.
TEST(WebhookSender, ASilentReceiverHoldsOnlyItsOwnRowsAcrossPasses) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    testsupport::Receiver working(204);
    SilentReceiver silent;
    for (const auto& url : {silent.url, working.url()})
        db::watchlist::insert_watchlist(f.pool(), "w-" + url, "t", url, std::nullopt);
    for (int i = 0; i < 60; ++i) {
        char ts[64];
        std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:00+00:00", i);
        f.queue("s" + std::to_string(i), silent.url, ts);
    }
    f.queue("w1", working.url(), "2024-05-01T11:30:00+00:00");

    auto options = f.options();
    options.client.total_timeout = 120s;  // longer than this test may wait
    notifications::WebhookSender sender(f.pool(), "", options);
    EXPECT_EQ(sender.run_pass(), 2u);  // returns while the silent receiver waits
    for (int i = 0; i < 400 && working.requests().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(working.requests().size(), 1u);

    f.queue("w2", working.url(), "2024-05-01T11:59:00+00:00");
    for (int i = 0; i < 400 && working.requests().size() < 2; ++i) {
        sender.run_pass();  // the silent receiver's worker is still busy: not started again
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(working.requests().size(), 2u);
    EXPECT_EQ(working.requests()[1].body, R"({"n":"w2"})");

    silent.close();
    sender.wait_idle();
    std::map<std::string, std::string> status;
    for (const auto& row : f.deliveries())
        status[row["id"].as<std::string>()] = row["status"].as<std::string>();
    EXPECT_EQ(status["w1"], "delivered");
    EXPECT_EQ(status["w2"], "delivered");
    // The silent receiver's first failure ended its worker: one row attempted.
    EXPECT_EQ(status["s0"], "retrying");
    EXPECT_EQ(status["s1"], "pending");
    EXPECT_EQ(status["s59"], "pending");
}

// A failed attempt backs off the receiver, not one row: none of its rows is
// due until its next attempt (5 s, then 10 s), while another receiver is
// served; an answer ends the wait and its rows go out in order.
TEST(WebhookSender, AFailureBacksOffTheWholeReceiver) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    testsupport::Receiver failing(500);
    testsupport::Receiver working(204);
    for (const auto& url : {failing.url(), working.url()})
        db::watchlist::insert_watchlist(f.pool(), "w-" + url, "t", url, std::nullopt);
    for (const char* id : {"f1", "f2", "f3"})
        f.queue(id, failing.url(), "2024-05-01T11:00:00+00:00");
    f.queue("w1", working.url(), "2024-05-01T11:30:00+00:00");
    EXPECT_EQ(notifications::DeliveryOptions{}.client.connect_timeout, 5s);
    notifications::WebhookSender sender(f.pool(), "", f.options());
    const auto pass = [&] {
        const auto started = sender.run_pass();
        sender.wait_idle();
        return started;
    };
    const auto status = [&] {
        std::map<std::string, std::string> by_id;
        for (const auto& row : f.deliveries())
            by_id[row["id"].as<std::string>()] = row["status"].as<std::string>();
        std::string out;
        for (const auto& [id, st] : by_id) out += id + "=" + st + " ";
        return out;
    };

    EXPECT_EQ(pass(), 2u);
    EXPECT_EQ(failing.requests().size(), 1u);
    EXPECT_EQ(status(), "f1=retrying f2=pending f3=pending w1=delivered ");
    // Its other rows are past due, the receiver is not.
    EXPECT_EQ(pass(), 0u);
    f.clock->advance(4s);
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(failing.requests().size(), 1u);
    f.clock->advance(1s);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(failing.requests().size(), 2u);
    // The second failure doubles the receiver's wait.
    f.clock->advance(9s);
    EXPECT_EQ(pass(), 0u);
    failing.set_status(204);
    f.clock->advance(1s);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(status(), "f1=delivered f2=delivered f3=delivered w1=delivered ");
    EXPECT_EQ(failing.requests().size(), 5u);
}

// Receivers take turns: the one never attempted first, then the one
// attempted longest ago, whatever their rows' age; one backed off waits.
TEST(WebhookQueue, DueReceiversTakeTurnsByTheirLastAttempt) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    const std::string now = "2024-05-01T12:00:00+00:00";
    f.queue("a1", "http://a.test/", "2024-05-01T09:00:00+00:00");
    f.queue("b1", "http://b.test/", "2024-05-01T11:00:00+00:00");
    f.queue("c1", "http://c.test/", "2024-05-01T10:00:00+00:00");
    f.queue("d1", "http://d.test/", "2024-05-01T08:00:00+00:00");
    f.pool().autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "INSERT INTO webhook_receivers (webhook_url, failures, last_attempt_at, "
            "next_attempt_at) VALUES "
            "('http://a.test/', 0, '2024-05-01T11:59:00+00:00', '2024-05-01T11:59:00+00:00'), "
            "('http://c.test/', 0, '2024-05-01T11:00:00+00:00', '2024-05-01T11:00:00+00:00'), "
            "('http://d.test/', 3, '2024-05-01T10:00:00+00:00', '2024-05-01T12:00:01+00:00')");
    });
    const auto order = [&](std::int64_t receivers) {
        std::string out;
        for (const auto& row :
             db::webhooks::get_due_webhook_deliveries_by_receiver(f.pool(), now, {}, 10, receivers))
            out += row.id + " ";
        return out;
    };
    EXPECT_EQ(order(10), "b1 c1 a1 ");
    EXPECT_EQ(order(2), "b1 c1 ");
}

TEST(WebhookDelivery, OnePassTakesTheFiftyOldestDueRows) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    testsupport::Receiver rx(200);
    for (int i = 0; i < 60; ++i) {
        char ts[64];
        std::snprintf(ts, sizeof ts, "2024-05-01T11:%02d:00+00:00", i);
        f.queue("d" + std::to_string(i), rx.url(), ts);
    }
    f.queue("future", rx.url(), "2024-05-01T12:00:01+00:00");
    EXPECT_EQ(notifications::process_pending_webhooks(
                  f.pool(), [](const std::string&) { return std::string(); }, f.options()),
              50);
    auto left = f.pool().autocommit([](pqxx::nontransaction& tx) {
        return tx.exec(
            "SELECT id FROM webhook_deliveries WHERE status = 'pending' ORDER BY next_retry_at");
    });
    ASSERT_EQ(left.size(), 11u);
    EXPECT_EQ(left[0][0].as<std::string>(), "d50");
    EXPECT_EQ(left[10][0].as<std::string>(), "future");
}

TEST(WebhookDelivery, BackOffSchedule) {
    const std::vector<std::pair<int, std::int64_t>> cases = {
        {0, 5}, {1, 10}, {2, 20}, {8, 1280}, {9, 2560}, {10, 3600}, {40, 3600}};
    for (const auto& [count, secs] : cases)
        EXPECT_EQ(notifications::compute_next_retry(count), secs) << count;
}

TEST(WebhookDelivery, CleanupRemovesDeliveredRowsOlderThanThirtyDays) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    f.queue("old", "http://h/x", "2024-03-01T00:00:00+00:00");
    f.queue("recent", "http://h/x", "2024-03-01T00:00:00+00:00");
    f.queue("exhausted", "http://h/x", "2024-03-01T00:00:00+00:00");
    f.pool().autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "UPDATE webhook_deliveries SET status = 'delivered', delivered_at = "
            "'2024-03-31T12:00:00+00:00' WHERE id = 'old'");
        tx.exec(
            "UPDATE webhook_deliveries SET status = 'delivered', delivered_at = "
            "'2024-04-02T12:00:00+00:00' WHERE id = 'recent'");
        tx.exec("UPDATE webhook_deliveries SET status = 'exhausted' WHERE id = 'exhausted'");
    });
    EXPECT_EQ(notifications::cleanup_deliveries(f.pool(), 30, *f.clock), 1);
    EXPECT_EQ(f.deliveries().size(), 2u);
}

TEST(WebhookDelivery, SweepStepSignsWithTheSealedSecretOfTheEntry) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    testsupport::Receiver rx(200);
    const std::string passphrase = "ca-passphrase";
    const auto sealed = notifications::seal_webhook_secret(passphrase, "entry-secret");
    EXPECT_EQ(sealed.find("entry-secret"), std::string::npos);
    db::watchlist::insert_watchlist(f.pool(), "w1", "t", rx.url(), sealed);
    f.queue("d1", rx.url(), "2024-05-01T12:00:00+00:00");
    notifications::run_webhook_step(f.pool(), passphrase, f.options());
    ASSERT_EQ(rx.requests().size(), 1u);
    EXPECT_EQ(rx.requests()[0].headers["x-korvane-signature"],
              notifications::sign_payload("{\"n\":\"d1\"}", "entry-secret"));
    EXPECT_THROW(notifications::open_webhook_secret("other", sealed), core::Error);
}

// A delivery whose URL no entry holds any more, or whose entry's secret does
// not open, is not sent with an empty key: the row ends as failed with why.
TEST(WebhookDelivery, OrphanedUrlsAndUnopenableSecretsAreNotSent) {
    KORVANE_REQUIRE_DB();
    WebhookFixture f;
    testsupport::Receiver rx(200);
    const std::string passphrase = "ca-passphrase";
    const auto ok_url = rx.url() + "ok", bad_url = rx.url() + "bad", gone_url = rx.url() + "gone";
    db::watchlist::insert_watchlist(f.pool(), "w1", "t1", ok_url, std::nullopt);
    db::watchlist::insert_watchlist(f.pool(), "w2", "t2", bad_url,
                                    notifications::seal_webhook_secret("other", "x"));
    f.queue("ok", ok_url, "2024-05-01T12:00:00+00:00");
    f.queue("bad", bad_url, "2024-05-01T12:00:00+00:00");
    f.queue("gone", gone_url, "2024-05-01T12:00:00+00:00");
    notifications::run_webhook_step(f.pool(), passphrase, f.options());
    // Only the entry without a secret is sent (with the empty key, as configured).
    ASSERT_EQ(rx.requests().size(), 1u);
    EXPECT_EQ(rx.requests()[0].body, "{\"n\":\"ok\"}");
    std::map<std::string, std::pair<std::string, std::string>> rows;
    for (const auto& r : f.deliveries())
        rows[r["id"].as<std::string>()] = {
            r["status"].as<std::string>(),
            r["last_error"].is_null() ? "" : r["last_error"].as<std::string>()};
    EXPECT_EQ(rows["ok"].first, "delivered");
    EXPECT_EQ(rows["bad"],
              std::make_pair(std::string("failed"), std::string(notifications::kSecretUnopenable)));
    EXPECT_EQ(rows["gone"],
              std::make_pair(std::string("failed"), std::string(notifications::kNoWatchlistEntry)));
    // A failed row is not picked up again.
    EXPECT_EQ(notifications::process_pending_webhooks(
                  f.pool(), [](const std::string&) { return std::string(); }, f.options()),
              0);
}

}  // namespace
