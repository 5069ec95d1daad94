// The start-up limiters: the limits in force are announced, and a malformed
// value that fell back to defaults is named at WARN.
#include <gtest/gtest.h>

#include <string>

#include "support/activity_fixtures.hpp"
#include "auth/settings.hpp"

using testactivity::LogCapture;
using testactivity::ScopedEnv;

namespace {

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

}  // namespace

TEST(LimitersFromEnv, AnnounceTheLimitsInForceAndWarnOnFallback) {
    // A null value leaves the variable unset, which is normal and gives no warning. An empty
    // string is a set but malformed value and does give one, as the last case shows for issuance.
    struct Case {
        const char* login;
        const char* enrollment;
        const char* issuance;
        const char* login_line;
        const char* enrollment_line;
        const char* issuance_line;
        // Variables expected in a WARN line, in order of appearance.
        std::vector<std::string> warned;
    };
    // In "abc/30" the login limiter replaces only the bad count and keeps the window, giving 5/30;
    // "10/" keeps the count and gives 10/60. Enrollment drops "20" altogether and returns to
    // 10/300. A plus sign is accepted, so "+100/+7200" is announced as 100/7200. 4294967296 is one
    // more than an unsigned 32-bit number can hold.
    const Case cases[] = {
        {nullptr,
         nullptr,
         nullptr,
         "Login rate limiting: 5/60",
         "Enrollment rate limiting: 10/300",
         "Issuance rate limiting: 50/3600",
         {}},
        {"7/30",
         "20/60",
         "+100/+7200",
         "Login rate limiting: 7/30",
         "Enrollment rate limiting: 20/60",
         "Issuance rate limiting: 100/7200",
         {}},
        // The login limiter falls back per part; the others as a whole.
        {"abc/30",
         "20",
         "abc/60",
         "Login rate limiting: 5/30",
         "Enrollment rate limiting: 10/300",
         "Issuance rate limiting: 50/3600",
         {"KORVANE_LOGIN_RATE_LIMIT", "KORVANE_ENROLLMENT_RATE_LIMIT",
          "KORVANE_ISSUANCE_RATE_LIMIT"}},
        {"10/",
         " 20/60",
         "20/60/5",
         "Login rate limiting: 10/60",
         "Enrollment rate limiting: 10/300",
         "Issuance rate limiting: 50/3600",
         {"KORVANE_LOGIN_RATE_LIMIT", "KORVANE_ENROLLMENT_RATE_LIMIT",
          "KORVANE_ISSUANCE_RATE_LIMIT"}},
        // Too large for the login maximum, fine for the others.
        {"4294967296/60",
         "4294967296/60",
         "",
         "Login rate limiting: 5/60",
         "Enrollment rate limiting: 4294967296/60",
         "Issuance rate limiting: 50/3600",
         {"KORVANE_LOGIN_RATE_LIMIT", "KORVANE_ISSUANCE_RATE_LIMIT"}},
    };
    for (const auto& c : cases) {
        // These objects need names so that they live to the end of the round; the values have to
        // be in place when limiters_from_env() reads them. The log capture likewise starts before
        // that call.
        ScopedEnv login("KORVANE_LOGIN_RATE_LIMIT", c.login);
        ScopedEnv enroll("KORVANE_ENROLLMENT_RATE_LIMIT", c.enrollment);
        ScopedEnv issue("KORVANE_ISSUANCE_RATE_LIMIT", c.issuance);
        LogCapture log;
        const auto limiters = auth::limiters_from_env();
        const auto text = log.text();
        const std::string label = std::string(c.login ? c.login : "-") + " | " +
                                  (c.enrollment ? c.enrollment : "-") + " | " +
                                  (c.issuance ? c.issuance : "-") + "\n" + text;
        // The line break is part of the search text, so that "5/60" is not also found at the start
        // of "5/600".
        EXPECT_EQ(count_of(text, std::string(c.login_line) + "\n"), 1u) << label;
        EXPECT_EQ(count_of(text, std::string(c.enrollment_line) + "\n"), 1u) << label;
        EXPECT_EQ(count_of(text, std::string(c.issuance_line) + "\n"), 1u) << label;
        // The announced limits are those the limiters enforce.
        EXPECT_EQ(std::to_string(limiters.login->max()) + "/" +
                      std::to_string(limiters.login->window().count()),
                  std::string(c.login_line).substr(std::string("Login rate limiting: ").size()));
        // The number of warnings must match exactly. Together with the search below this rules out
        // a warning about a variable that was fine.
        EXPECT_EQ(count_of(text, " WARN "), c.warned.size()) << label;
        // Each search starts after the previous hit, so the warnings must come in the order login,
        // enrollment, issuance.
        std::size_t from = 0;
        for (const auto& var : c.warned) {
            const auto at = text.find("Malformed " + var + " value", from);
            ASSERT_NE(at, std::string::npos) << var << "\n" << label;
            // Cuts out the rest of this one log line, so that the advice and the value must stand
            // beside the variable they belong to and not in a later warning.
            const auto line = text.substr(at, text.find('\n', at) - at);
            EXPECT_NE(line.find("Fix or unset " + var), std::string::npos) << line;
            EXPECT_NE(line.find("value="), std::string::npos) << line;
            from = at + 1;
        }
    }
}

TEST(LimitersFromEnv, WarningComesBeforeTheLineOfItsLimiterAndQuotesTheValue) {
    // The other two variables are cleared so that a value from the surrounding environment cannot
    // add warnings of its own.
    ScopedEnv login("KORVANE_LOGIN_RATE_LIMIT", nullptr);
    ScopedEnv enroll("KORVANE_ENROLLMENT_RATE_LIMIT", "ten per minute");
    ScopedEnv issue("KORVANE_ISSUANCE_RATE_LIMIT", nullptr);
    LogCapture log;
    auth::limiters_from_env();
    const auto text = log.text();
    const auto warn = text.find("Malformed KORVANE_ENROLLMENT_RATE_LIMIT value");
    const auto info = text.find("Enrollment rate limiting: 10/300");
    ASSERT_NE(warn, std::string::npos) << text;
    ASSERT_NE(info, std::string::npos) << text;
    // Both are positions in the same text, so the smaller one was logged first: the reader sees
    // the cause before the limit that came of it.
    EXPECT_LT(warn, info);
    EXPECT_NE(text.find("using 10/300 instead"), std::string::npos) << text;
    EXPECT_NE(text.find("value=\"ten per minute\""), std::string::npos) << text;
}
