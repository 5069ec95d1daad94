/*
 * Runs a real server to check that a handler can hand back a deferred answer and free its thread
 * while the work goes on elsewhere. The first test blocks slow requests behind a Gate, proves that
 * a fast route still answers, then opens the gate and counts log lines. The second covers answers
 * that end in an exception, in a dropped promise or on an unrelated thread.
 */
#include "http/deferred.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "http/request_log.hpp"
#include "log_capture.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"

namespace {

using testsupport::http_get;
using testsupport::TestServer;

// Holds the slow work until opened, and counts who is waiting.
class Gate {
  public:
    // The count is raised and announced before blocking, so the test thread can see this arrival.
    // Once the gate is open it stays open, and later callers pass straight through.
    void wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // Gives up after 10 seconds and returns false, so a request that never arrives fails the test
    // instead of hanging it here.
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        // One condition variable serves both the blocked workers and the waiting test, so
        // notify_all is needed; notify_one could wake a thread whose condition is still false.
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

TEST(Deferred, SlowAnswersHoldNoWorkPoolThread) {
    // More slow requests than the listener's work pool (4 threads) has threads.
    constexpr int kSlow = 7;
    // One thread per slow request lets all seven sit in the gate together; with fewer, the count
    // would never reach kSlow. The pool and the gate are used by reference from the handlers, so
    // they are declared before the server and outlive it.
    boost::asio::thread_pool slow_pool(kSlow);
    Gate gate;
    http::Router r;
    r.get("/slow", [&](http::Request& req) {
        return http::defer(slow_pool, req, [&] {
            gate.wait();
            return http::Response::text(200, "slow");
        });
    });
    r.get("/fast", [](http::Request&) { return http::Response::text(200, "fast"); });
    r.layer(http::request_log());
    TestServer server(std::move(r));

    httptest::LogCapture log;
    std::vector<std::future<testsupport::HttpResult>> slow;
    for (int i = 0; i < kSlow; ++i)
        slow.push_back(std::async(std::launch::async, [&] {
            // The async policy forces a thread for each request; a lazy one would not send
            // anything before get(). The 20-second limit is longer than the gate's 10-second wait.
            return http_get(server.url("/slow"), {.timeout_ms = 20000});
        }));
    ASSERT_TRUE(gate.wait_for_waiting(kSlow));

    // Seven requests are pending at this point. If they held the four work threads, this call
    // would run into its 3-second limit.
    auto fast = http_get(server.url("/fast"), {.timeout_ms = 3000});
    EXPECT_EQ(fast.status, 200) << fast.error;
    EXPECT_EQ(fast.body, "fast");
    // The slow ones are logged when they answer, not when their handler returned.
    EXPECT_EQ(log.text().find("path=/slow"), std::string::npos) << log.text();

    gate.open();
    for (auto& f : slow) {
        auto res = f.get();
        EXPECT_EQ(res.status, 200) << res.error;
        EXPECT_EQ(res.body, "slow");
    }
    std::string text = log.text();
    std::size_t lines = 0;
    for (auto at = text.find("path=/slow status=200"); at != std::string::npos;
         at = text.find("path=/slow status=200", at + 1))
        ++lines;
    // An exact count catches both a missing line and a request logged twice, for instance on
    // return and again on answering.
    EXPECT_EQ(lines, static_cast<std::size_t>(kSlow)) << text;
}

TEST(Deferred, FailuresAndLostWorkAnswerWithTheEnvelope) {
    boost::asio::thread_pool slow_pool(2);
    http::Router r;
    r.get("/conflict", [&](http::Request& req) {
        // The return type is spelled out because a body that just throws would be deduced as void.
        return http::defer(slow_pool, req, []() -> http::Response {
            throw core::conflict("a renewal is already in progress").with_state("renewal_active");
        });
    });
    // The promise is dropped unresolved: the connection must not wait forever.
    r.get("/lost", [](http::Request&) {
        auto [answer, promise] = http::make_deferred();
        { auto dropped = std::move(promise); }
        // A structured binding is not moved implicitly on return, so without std::move this would
        // ask for a copy.
        return std::move(answer);
    });
    // Resolved later from a thread of nobody's pool, on a route that never blocks.
    r.get(
        "/elsewhere",
        [](http::Request&) {
            auto [answer, promise] = http::make_deferred();
            // The promise moves into the thread, which resolves it about 50 ms later, after the
            // handler has returned.
            std::thread([p = std::move(promise)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                p.resolve(http::Response::text(202, "later"));
            }).detach();
            return std::move(answer);
        },
        http::Blocking::never);
    TestServer server(std::move(r));

    struct Case {
        const char* path;
        long status;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"/conflict", 409,
         R"({"error":"a renewal is already in progress","state":"renewal_active","refused":true})"},
        {"/lost", 500, R"({"error":"internal error","state":null,"refused":false})"},
        {"/elsewhere", 202, "later"},
    };
    for (const auto& c : cases) {
        // The time limit turns an answer that never comes into a failed status check, which
        // matters most for /lost.
        auto res = http_get(server.url(c.path), {.timeout_ms = 5000});
        EXPECT_EQ(res.status, c.status) << c.path << " " << res.error;
        EXPECT_EQ(res.body, c.body) << c.path;
    }
}

}  // namespace
