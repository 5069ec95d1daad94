// The replay check's own equality of actions.
#include <gtest/gtest.h>

#include "mcp/tools_manage.hpp"

namespace {

using nlohmann::json;

TEST(OfferComparison, KeyOrderIsFreeNumbersKeepTheirKind) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {R"({"action":"scan_now"})", R"({"action":"scan_now"})", true},
        {R"({"action":"autopilot","enabled":true})", R"({"enabled":true,"action":"autopilot"})",
         true},
        {R"({"action":"scan_now"})", R"({"action":"scan_now","extra":null})", false},
        {R"({"action":"scan_now","extra":null})", R"({"action":"scan_now"})", false},
        {R"({"action":"scan_now"})", R"({"action":"Scan_now"})", false},
        {R"({"n":1})", R"({"n":1.0})", false},
        {R"({"n":1.0})", R"({"n":1})", false},
        {R"({"n":1})", R"({"n":1})", true},
        {R"({"n":1.5})", R"({"n":1.50})", true},
        {R"({"n":-1})", R"({"n":-1})", true},
        {R"({"n":null})", R"({"n":false})", false},
        {R"({"l":[1,2]})", R"({"l":[2,1]})", false},
        {R"({"l":[{"a":1,"b":2}]})", R"({"l":[{"b":2,"a":1}]})", true},
        {R"({"s":"é"})", R"({"s":"e\u0301"})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mcp::tools_manage::same_action(json::parse(c.a), json::parse(c.b)), c.same)
            << c.a << " vs " << c.b;
    // nlohmann's own == calls 1 and 1.0 equal; ours does not.
    EXPECT_TRUE(json::parse("1") == json::parse("1.0"));
    // The same integer held signed and unsigned is one value.
    EXPECT_TRUE(mcp::tools_manage::same_action(json(std::int64_t{5}), json(std::uint64_t{5})));
}

}  // namespace
