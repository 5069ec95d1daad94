/*
 * Checks how a host typed for a wildcard is accepted or refused. The validator returns a variant
 * holding either the normalized host or a refusal with its message, and the accepted flag of a row
 * picks which one to expect. Messages are compared whole, so a change of wording must be made here
 * too.
 */
#include "api/ui/manage_actions/wildcard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using api::ui::manage_actions::validate_zone_label;
using api::ui::manage_actions::ZoneLabelRefusal;

TEST(WildcardHosts, OneLabelDirectlyUnderTheZone) {
    const std::string w = "*.example.com";
    const std::string enter =
        "enter the host label to put under *.example.com, like host.example.com";
    struct Case {
        std::string input;
        std::string result;  // the host, or the refusal's message
        bool accepted;
    };
    // Input is trimmed and lowercased first, so blanks alone count as empty. ".example.com" has
    // the right suffix but an empty label and gets the same prompt. "example.com" is the zone
    // itself, without the dot that ends a label, so it counts as not directly under the wildcard.
    const std::vector<Case> cases = {
        {" WWW.Example.COM ", "www.example.com", true},
        {std::string(63, 'a') + ".example.com", std::string(63, 'a') + ".example.com", true},
        {"", enter, false},
        {"   ", enter, false},
        {".example.com", enter, false},
        {"www", "www is not directly under *.example.com - enter one label, like host.example.com",
         false},
        {"example.com",
         "example.com is not directly under *.example.com - enter one label, like host.example.com",
         false},
        {"a.b.example.com",
         "a.b.example.com has more than one label under *.example.com - a wildcard covers exactly "
         "one",
         false},
        {std::string(64, 'a') + ".example.com",
         std::string(64, 'a') +
             ".example.com is not a valid hostname under *.example.com - letters, digits and "
             "hyphens only, no spaces",
         false},
        {"-a.example.com",
         "-a.example.com is not a valid hostname under *.example.com - letters, digits and "
         "hyphens only, no spaces",
         false},
        {"a_b.example.com",
         "a_b.example.com is not a valid hostname under *.example.com - letters, digits and "
         "hyphens only, no spaces",
         false},
        {"a b.example.com",
         "a b.example.com is not a valid hostname under *.example.com - letters, digits and "
         "hyphens only, no spaces",
         false},
    };
    for (const auto& c : cases) {
        auto got = validate_zone_label(c.input, w);
        if (c.accepted) {
            // Must precede std::get, which throws std::bad_variant_access when the variant holds
            // the other type. A failed ASSERT also leaves the test, so later rows are not run.
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.input;
            EXPECT_EQ(std::get<std::string>(got), c.result);
        } else {
            ASSERT_TRUE(std::holds_alternative<ZoneLabelRefusal>(got)) << c.input;
            EXPECT_EQ(std::get<ZoneLabelRefusal>(got).message, c.result) << c.input;
        }
    }
}

}  // namespace
