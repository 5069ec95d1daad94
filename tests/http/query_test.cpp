/*
 * Builds QueryRecords that list the allowed parameters, reads query strings through them, and
 * compares either the decoded values or the exact text of the refusal.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

#include "http/envelope.hpp"

namespace {

// Returns the message of the refusal, or an empty string when the query was accepted, so an
// unexpected success shows up as a mismatch in the caller.
std::string refusal(const http::QueryRecord& q, const std::string& query) {
    try {
        q.read(query);
    } catch (const http::ApiError& e) {
        EXPECT_EQ(e.status, 400);
        return e.message;
    }
    return "";
}

TEST(QueryReader, DecodesEachParameterOnce) {
    const auto q = http::QueryRecord().param("severity").param("q");
    // "%2C" becomes a comma and "+" a space, and the empty pieces left by "&&" are skipped.
    const auto p = q.read("severity=warning%2Cerror&q=a+b%20c&&");
    EXPECT_EQ(p.get("severity"), "warning,error");
    EXPECT_EQ(p.get("q"), "a b c");
    // A bare name is present with an empty value, while an empty query leaves the parameter
    // absent.
    EXPECT_EQ(q.read("severity").get("severity"), "");
    EXPECT_FALSE(q.read("").get("severity"));
}

TEST(QueryReader, RefusesRepeatsAndStrangers) {
    const auto one = http::QueryRecord().param("severity");
    EXPECT_EQ(refusal(one, "severity=info&page=1"),
              "Failed to deserialize query string: unknown field `page`, expected `severity`");
    EXPECT_EQ(refusal(one, "severity=info&severity=error"),
              "Failed to deserialize query string: duplicate field `severity`");
    // With several parameters the message lists them in the order they were declared, after
    // "expected one of".
    EXPECT_EQ(refusal(http::QueryRecord().param("a").param("b").param("c"), "d=1"),
              "Failed to deserialize query string: unknown field `d`, expected one of `a`, `b`, "
              "`c`");
    EXPECT_EQ(refusal(one, "severity=%zz"),
              "Failed to deserialize query string: invalid percent-encoding");
    // A record that ignores strangers still refuses a repeat.
    const auto lax = http::QueryRecord().param("q").ignore_unknown();
    EXPECT_EQ(lax.read("page=2&q=x").get("q"), "x");
    EXPECT_EQ(refusal(lax, "q=x&q=y"), "Failed to deserialize query string: duplicate field `q`");
}

}  // namespace
