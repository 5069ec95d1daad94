#include <gtest/gtest.h>

#include <chrono>

#include "auth/rate_limit.hpp"

using namespace std::chrono_literals;
using auth::LoginRateLimiter;
using auth::RateLimiter;

namespace {

// A monotonic clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
    auth::MonotonicNow fn() {
        return [this] { return t; };
    }
};

boost::asio::ip::address ip(const char* s) {
    return boost::asio::ip::make_address(s);
}

}  // namespace

TEST(RateLimit, WindowEdgesAndRefusalsAreNotRecorded) {
    FakeClock clock;
    LoginRateLimiter lim(5, 60, clock.fn());
    const auto a = ip("192.0.2.1");
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(lim.check_rate_limit(a).has_value()) << i;
        clock.t += 1s;  // attempts at t0 .. t0+4
    }
    auto wait = lim.check_rate_limit(a);  // t0+5
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, 55s);
    EXPECT_EQ(auth::retry_after_secs(*wait), 55u);

    // Retrying while refused does not extend the lock-out.
    clock.t += 10s;  // t0+15
    ASSERT_TRUE(lim.check_rate_limit(a).has_value());
    // At t0+60 the first attempt sits exactly on the cutoff and still counts.
    clock.t += 45s;
    wait = lim.check_rate_limit(a);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(auth::retry_after_secs(*wait), 1u);  // zero rounds up to one
    // One nanosecond later it has left the window.
    clock.t += 1ns;
    EXPECT_FALSE(lim.check_rate_limit(a).has_value());
}

TEST(RateLimit, KeysAreIndependentAndMappedAddressesDiffer) {
    FakeClock clock;
    LoginRateLimiter lim(1, 60, clock.fn());
    EXPECT_FALSE(lim.check_rate_limit(ip("192.0.2.1")));
    EXPECT_TRUE(lim.check_rate_limit(ip("192.0.2.1")));
    EXPECT_FALSE(lim.check_rate_limit(ip("192.0.2.2")));
    EXPECT_FALSE(lim.check_rate_limit(ip("::ffff:192.0.2.1")));
}

TEST(RateLimit, ZeroMaximumRefusesEveryAttempt) {
    FakeClock clock;
    RateLimiter lim(0, 60, clock.fn());
    const auto wait = lim.check("k");
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, 60s);
}

TEST(RateLimit, ExpiredKeysAreSweptSoRotatingAddressesCannotGrowTheMap) {
    FakeClock clock;
    RateLimiter lim(5, 60, clock.fn());
    for (int i = 0; i < 1500; ++i) lim.check("old-" + std::to_string(i));
    EXPECT_EQ(lim.key_count(), 1500u);
    clock.t += 61s;
    for (int i = 0; i < 700; ++i) lim.check("new-" + std::to_string(i));
    EXPECT_LT(lim.key_count(), 1000u);
    // A live key survives a sweep with its attempts.
    for (int i = 0; i < 4; ++i) lim.check("new-0");
    EXPECT_TRUE(lim.check("new-0").has_value());
}

TEST(RateLimit, ConfigurationTexts) {
    struct Case {
        const char* text;  // nullptr: unset
        std::uint64_t max, window;
    };
    const Case enrollment[] = {
        {"20/60", 20, 60},   {nullptr, 10, 300},  {"20", 10, 300},     {"20/60/5", 10, 300},
        {"abc/60", 10, 300}, {" 20/60", 10, 300}, {"+20/+60", 20, 60}, {"-1/60", 10, 300},
    };
    for (const auto& c : enrollment) {
        const auto lim = RateLimiter::from_text(
            c.text ? std::optional<std::string_view>(c.text) : std::nullopt, "10/300");
        EXPECT_EQ(lim->max(), c.max) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(lim->window().count(), static_cast<long long>(c.window));
    }
    const Case login[] = {
        {"5/60", 5, 60}, {"abc/30", 5, 30}, {"10/", 10, 60},
        {"7", 5, 60},    {"1/2/3", 5, 60},  {"4294967296/60", 5, 60},
    };
    for (const auto& c : login) {
        const auto lim = LoginRateLimiter::from_env_str(c.text);
        EXPECT_EQ(lim->max(), c.max) << c.text;
        EXPECT_EQ(lim->window().count(), static_cast<long long>(c.window)) << c.text;
    }
}
