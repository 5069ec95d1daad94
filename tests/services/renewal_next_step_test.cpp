// What a refused renewal tells the operator to do next.
#include <gtest/gtest.h>

#include "services/renewal_preflight.hpp"

namespace {

namespace rp = services::renewal_preflight;

TEST(NextStep, NamesTheWayOutOfEachRefusal) {
    const rp::PreflightReport no_profile{{rp::acme_unresolvable_finding()}};
    struct Case {
        rp::PreflightReport report;
        const char* host;
        std::string want;
    };
    const std::vector<Case> cases = {
        // A name the built-in CA may issue for: the profile that leads there.
        {no_profile, "shop.internal", std::string(rp::kInternalProfileStep)},
        {no_profile, "10.0.0.7", std::string(rp::kInternalProfileStep)},
        {no_profile, "shop.corp.example", std::string(rp::kInternalProfileStep)},
        // A public name: the finding's own remedy.
        {no_profile, "www.example.com", "Attach a renewal profile to this endpoint or set ACME_EMAIL"},
        // Each remedy once, in the report's order.
        {{{rp::acme_unresolvable_finding(), rp::vesko_dark_finding("a.internal", "never"),
           rp::acme_unresolvable_finding()}},
         "a.internal",
         std::string(rp::kInternalProfileStep) + "; Re-enroll or restart the vesko (last seen never)"},
        {{}, "shop.internal", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rp::next_step(c.report, c.host, {"corp.example"}), c.want) << c.host;
}

}  // namespace
