// The real binary announces the rate limits it enforces at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;

// Starts the server with three rate-limit settings and searches its output for the limits it took.
// The non-numeric value and the one without a slash are both reported as malformed and replaced by
// 5/30 and 10/300, while 100/7200 is used as given.
TEST(StartupLog, RateLimitLinesShowTheLimitsInForce) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto env = testsupport::base_env(db.url());
    env["KORVANE_LOGIN_RATE_LIMIT"] = "abc/30";
    env["KORVANE_ENROLLMENT_RATE_LIMIT"] = "20";
    env["KORVANE_ISSUANCE_RATE_LIMIT"] = "100/7200";
    testsupport::OstrelProcess p({}, env);
    ASSERT_TRUE(
        p.wait_http("http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + "/health", 30s))
        << p.output();
    const auto out = p.output();
    // The newline in each needle ties the match to the end of the line, so 5/300 could not pass
    // for 5/30.
    for (const char* line : {"Login rate limiting: 5/30\n", "Enrollment rate limiting: 10/300\n",
                             "Issuance rate limiting: 100/7200\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_NE(out.find("Malformed KORVANE_LOGIN_RATE_LIMIT value"), std::string::npos) << out;
    EXPECT_NE(out.find("Malformed KORVANE_ENROLLMENT_RATE_LIMIT value"), std::string::npos) << out;
    EXPECT_EQ(out.find("Malformed KORVANE_ISSUANCE_RATE_LIMIT value"), std::string::npos) << out;
}
