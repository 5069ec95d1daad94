/*
 * Runs tables of inputs through ApiError and the JSON body readers and compares status, message
 * and serialised body exactly. The readers report a refusal by throwing ApiError, so most body
 * tests call them inside a try block and examine what was caught. The second namespace defines two
 * record types with json_description functions, which tell read_json how to fill and check them.
 * Bodies pass through three stages there, each with its own message: content type, JSON syntax,
 * then the fit to the target type.
 */
#include "http/envelope.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/body.hpp"
#include "log_capture.hpp"

namespace {

using http::ApiError;

// The body is compared as one string, so key order, spacing and the explicit null of an unset
// state are all part of the contract. In the last case the input is an ordinary literal holding a
// real quote, backslash and newline, while the raw string expects their two-character JSON
// escapes.
TEST(ApiError, SerialisesAllThreeKeysInOrder) {
    struct Case {
        ApiError error;
        unsigned status;
        const char* body;
    };
    // The flag is set by hand because ApiError::conflict with a state leaves refused false, as the
    // "busy" case below shows.
    auto refused_conflict =
        ApiError::conflict("Replicas need DNS-01").with_state("replicated_requires_dns01");
    refused_conflict.refused = true;
    ApiError forbidden(403, "You are not authorized to perform this action");
    const std::vector<Case> cases = {
        {ApiError::bad_request("bad host"), 400,
         R"({"error":"bad host","state":null,"refused":false})"},
        {ApiError::not_found("no agent"), 404,
         R"({"error":"no agent","state":null,"refused":false})"},
        {refused_conflict, 409,
         R"({"error":"Replicas need DNS-01","state":"replicated_requires_dns01","refused":true})"},
        {forbidden, 403,
         R"({"error":"You are not authorized to perform this action","state":null,"refused":false})"},
        // with_state twice keeps only the second.
        {ApiError::conflict("busy").with_state("first").with_state("second"), 409,
         R"({"error":"busy","state":"second","refused":false})"},
        {ApiError::bad_request("quote \" and \\ and \n"), 400,
         R"({"error":"quote \" and \\ and \n","state":null,"refused":false})"},
    };
    for (const auto& c : cases) {
        auto res = c.error.to_response();
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.headers.get("content-type"), "application/json");
    }
}

// Covers the mapping from error kind to status code, then the fields that must survive the
// conversion.
TEST(ApiError, FromErrorMapsKindsToStatuses) {
    struct Case {
        core::ErrorKind kind;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {core::ErrorKind::bad_request, 400},  {core::ErrorKind::unauthorized, 401},
        {core::ErrorKind::forbidden, 403},    {core::ErrorKind::not_found, 404},
        {core::ErrorKind::conflict, 409},     {core::ErrorKind::too_large, 413},
        {core::ErrorKind::rate_limited, 429}, {core::ErrorKind::unavailable, 503},
        {core::ErrorKind::internal, 500},
    };
    for (const auto& c : cases) {
        auto e = ApiError::from_error(core::Error(c.kind, "m"));
        EXPECT_EQ(e.status, c.status) << static_cast<int>(c.kind);
    }
    // A refusal keeps its state and flag and its whole text.
    auto refusal = core::conflict("A renewal is already active").with_state("renewal_active");
    // The refusal ends up with refused true although nothing here sets it, unlike
    // ApiError::conflict with a state. The context is put in front of the text, giving "renew: A
    // renewal is already active", and the state stays untouched.
    auto e = ApiError::from_error(refusal.with_context("renew"));
    EXPECT_EQ(
        e.body(),
        R"({"error":"renew: A renewal is already active","state":"renewal_active","refused":true})");
}

// A 500 answer names only the last context added, so the detail about the database user stays out
// of the body. The operator still gets the full chain, outermost first, from the log.
TEST(ApiError, InternalErrorsShowTheOutermostStepAndLogTheWholeChain) {
    // Has to be alive before the error is converted, since it sees only events written while it is
    // installed.
    httptest::LogCapture log;
    core::Error inner("password authentication failed for user \"ostrel\"");
    // Each with_context wraps the error from outside, so "list_agents" is the outermost step and
    // the one the client reads.
    auto e = ApiError::from_error(inner.with_context("query agents").with_context("list_agents"));
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(e.body(), R"({"error":"list_agents","state":null,"refused":false})");
    std::string text = log.text();
    EXPECT_NE(text.find("ERROR korvane_ostrel::http: api/ui request failed error=\"list_agents: "
                        "query agents: password authentication failed for user"),
              std::string::npos)
        << text;
}

// Accepted are application/json and application/<name>+json, in any letter case and with
// parameters after a semicolon. "application/+json" fails because nothing stands before the plus,
// and "text/json" because of its main type.
TEST(JsonBody, ContentTypeMustBeJson) {
    struct Case {
        const char* content_type;
        bool json;
    };
    const std::vector<Case> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/merge-patch+json", true},
        {"application/vnd.korvane.v1+json", true},
        {"text/plain", false},
        {"text/json", false},
        {"application/+json", false},
        {"application/jsonx", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::is_json_content_type(c.content_type), c.json) << c.content_type;

    http::Request req;
    // The body is valid JSON on purpose, so that the refusal can only come from the header.
    req.body = R"({"a":1})";
    req.headers.add("Content-Type", "text/plain");
    try {
        http::check_json_content_type(req);
        // FAIL leaves the test function at once, which suits a single check; the loops further
        // down use ADD_FAILURE so the remaining cases still run.
        FAIL() << "text/plain accepted";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_EQ(e.message, "Expected request with `Content-Type: application/json`");
    }
    // A request without the header is refused too, just like one with the wrong type.
    http::Request bare;
    bare.body = "{}";
    EXPECT_THROW(http::check_json_content_type(bare), ApiError);
}

TEST(JsonBody, SyntaxErrorsAnswer400WithTheParsePrefix) {
    const std::string prefix = "Failed to parse the request body as JSON: ";
    // Covers an unfinished object and array, an empty body, text after a complete value, a cut-off
    // literal and single quotes.
    for (const char* body : {"{", "", "[1,", "{\"a\":1} trailing", "nul", "{'a':1}"}) {
        http::Request req;
        req.headers.add("content-type", "application/json");
        req.body = body;
        try {
            http::read_json<nlohmann::json>(req);
            ADD_FAILURE() << "accepted: " << body;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status, 400);
            // rfind with position 0 can match only at the start, so this is a starts-with test.
            // The size check after it proves that the parser's own detail follows the prefix.
            EXPECT_EQ(e.message.rfind(prefix, 0), 0u) << e.message;
            EXPECT_GT(e.message.size(), prefix.size()) << body;
        }
    }
    // White space around the value is fine, unlike the trailing text refused above.
    http::Request ok;
    ok.headers.add("content-type", "application/json");
    ok.body = R"( {"action":"renew","nested":[1,{"x":null}]} )";
    EXPECT_EQ(http::read_json<nlohmann::json>(ok)["action"], "renew");
}

}  // namespace

namespace bodytest {

// A missing port reads as an empty optional. A port above 65535 is refused, not cut down to 16
// bits.
struct Target {
    std::string host;
    std::optional<std::uint16_t> port;
};
// Lives in the namespace of Target so that argument-dependent lookup through json::tag<Target> can
// find it. The description is built on the first call and shared by later ones, which makes the
// returned reference valid for the rest of the run.
inline const json::Record<Target>& json_description(json::tag<Target>) {
    static const auto d = json::Record<Target>("Target")
                              .field("host", &Target::host)
                              .optional("port", &Target::port)
                              .deny_unknown();
    return d;
}

struct AddTargets {
    std::string action;
    std::vector<Target> targets;
};
// Both fields are required here, and the elements of targets are read through Target's own
// description.
inline const json::Record<AddTargets>& json_description(json::tag<AddTargets>) {
    static const auto d = json::Record<AddTargets>("AddTargets")
                              .field("action", &AddTargets::action)
                              .field("targets", &AddTargets::targets)
                              .deny_unknown();
    return d;
}

// Sets the JSON content type so that a test gets past the header check and reaches the parser.
http::Request json_request(std::string body) {
    http::Request r;
    r.method = "POST";
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

TEST(JsonBody, ReadsTheTypedRecord) {
    auto req = json_request(
        R"({"action":"add","targets":[{"host":"a.example","port":443},{"host":"b"}]})");
    auto v = http::read_json<AddTargets>(req);
    EXPECT_EQ(v.action, "add");
    ASSERT_EQ(v.targets.size(), 2u);
    EXPECT_EQ(v.targets[0].port, 443);
    EXPECT_FALSE(v.targets[1].port.has_value());
}

TEST(JsonBody, DataErrorsAnswer400WithTheDeserializePrefix) {
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        const char* body;
        const char* reader_text;  // what the reader's own message must contain
    };
    // All of these are well-formed JSON that does not fit AddTargets. A repeated key is an error
    // rather than last one wins, 70000 exceeds the u16 maximum of 65535, and an empty array is
    // refused for its length, not for being an array.
    const std::vector<Case> cases = {
        {R"({"targets":[]})", "missing field `action`"},
        {R"({"action":"add","targets":[],"extra":1})", "unknown field `extra`"},
        {R"({"action":"add","action":"x","targets":[]})", "duplicate field `action`"},
        {R"({"action":"add","targets":[{"host":"a","port":70000}]})", "u16"},
        {R"({"action":5,"targets":[]})", "invalid type"},
        {R"([])", "invalid length 0"},
    };
    for (const auto& c : cases) {
        auto req = json_request(c.body);
        try {
            http::read_json<AddTargets>(req);
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status, 400) << c.body;
            EXPECT_EQ(e.message.rfind(prefix, 0), 0u) << e.message;
            EXPECT_NE(e.message.find(c.reader_text), std::string::npos) << e.message;
            // Data errors carry no state, so the envelope shows null for it.
            EXPECT_FALSE(e.state.has_value());
        }
    }
    // A broken body is a parse error, not a data error.
    auto broken = json_request("{");
    try {
        http::read_json<AddTargets>(broken);
        ADD_FAILURE() << "accepted {";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message.rfind("Failed to parse the request body as JSON: ", 0), 0u)
            << e.message;
    }
}

TEST(JsonBody, SmallBodiesAreRefusedPastTheLimitBeforeParsing) {
    // A body that would be expensive to parse is refused on its size alone.
    std::string big = "[";
    while (big.size() < http::kSmallBodyLimit) big += "[],";
    // The loop stops once the size has reached the limit, and these three bytes push it past. The
    // result, such as "[[],[],[]]", is valid JSON of the wrong shape, so reading it would give a
    // 400; the 413 shows that the size is checked first.
    big += "[]]";
    auto req = json_request(big);
    try {
        http::read_small_json<AddTargets>(req);
        ADD_FAILURE() << "accepted " << big.size() << " bytes";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 413);
        EXPECT_EQ(e.message, "Failed to buffer the request body: length limit exceeded");
    }
    // A small body goes through the same function, so the limit is not refusing everything.
    auto fits = json_request(R"({"action":"add","targets":[]})");
    EXPECT_EQ(http::read_small_json<AddTargets>(fits).action, "add");
}

}  // namespace bodytest
