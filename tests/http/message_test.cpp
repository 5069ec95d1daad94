/*
 * Checks the message types on their own, without a router or a socket: percent-decoding, header
 * lookup, query parameters, cookies and the response factories.
 */
#include "http/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A percent sign without two hex digits after it makes the whole result nullopt. The "%00" case
// builds its expected string by length, because a literal "\0" would convert to an empty string.
TEST(PercentDecode, DecodesOnceAndRefusesBrokenEscapes) {
    struct Case {
        const char* in;
        bool plus_is_space;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"plain", false, "plain"},
        {"a%20b", false, "a b"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%2e%2E", false, ".."},
        {"%252e", false, "%2e"},  // decoded once only
        {"%", false, std::nullopt},
        {"%4", false, std::nullopt},
        {"abc%", false, std::nullopt},
        {"%g0", false, std::nullopt},
        {"%00", false, std::string(1, '\0')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::percent_decode(c.in, c.plus_is_space), c.out) << c.in;
}

TEST(Headers, LookupIgnoresCaseAndSetReplacesEveryValue) {
    http::Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    h.add("X-Other", "x");
    // With several values, get returns the one added first.
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.get_all("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // Removes both earlier values although they were added under different spellings.
    h.set("SET-cookie", "c=3");
    EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string>{"c=3"}));
    EXPECT_TRUE(h.contains("x-other"));
    EXPECT_FALSE(h.get("missing").has_value());
}

TEST(Request, QueryParametersAreDecoded) {
    http::Request r;
    // A key without "=" reads as empty, a repeated key gives its first value, and a broken escape
    // reads as if the parameter were missing.
    r.query = "q=a+b%21&empty=&flag&x=1&x=2&bad=%zz";
    EXPECT_EQ(r.query_param("q"), "a b!");
    EXPECT_EQ(r.query_param("empty"), "");
    EXPECT_EQ(r.query_param("flag"), "");
    EXPECT_EQ(r.query_param("x"), "1");
    EXPECT_FALSE(r.query_param("bad").has_value());
    EXPECT_FALSE(r.query_param("missing").has_value());
}

TEST(Request, CookiesAreFoundAcrossHeadersAndTrimmed) {
    http::Request r;
    // The space before the semicolon and the quotes around v are dropped. "session" must not match
    // the longer name session_id.
    r.headers.add("Cookie", "theme=dark; session_id=abc123 ;quoted=\"v\"");
    r.headers.add("cookie", "second=2");
    EXPECT_EQ(r.cookie("session_id"), "abc123");
    EXPECT_EQ(r.cookie("theme"), "dark");
    EXPECT_EQ(r.cookie("quoted"), "v");
    EXPECT_EQ(r.cookie("second"), "2");
    EXPECT_FALSE(r.cookie("session").has_value());
}

TEST(Response, FactoriesSetTheContentType) {
    // nlohmann::json sorts its keys, so "a" comes out first; the ordered_json below keeps the
    // order of insertion.
    auto j = http::Response::json(201, nlohmann::json{{"b", 1}, {"a", 2}});
    EXPECT_EQ(j.status, 201u);
    EXPECT_EQ(j.body, R"({"a":2,"b":1})");
    EXPECT_EQ(j.headers.get("content-type"), "application/json");

    nlohmann::ordered_json o;
    o["b"] = 1;
    o["a"] = 2;
    EXPECT_EQ(http::Response::json(200, o).body, R"({"b":1,"a":2})");

    auto t = http::Response::text(200, "ok");
    EXPECT_EQ(t.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(http::Response::empty(204).headers.contains("content-type"));
}

}  // namespace
