// Profile requests: the six checks in order, and the built-in defaults.
#include "api/admin/profiles.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace {

using api::admin::ProfileRequest;

// Checks profile validation and the built-in default list by direct calls, without server or
// database. The base request made here passes every check with its optional members unset, so a
// case that changes one member fails for that member alone. Validation returns the first failure's
// message or nothing, and the defaults are put through the same validation so that the two cannot
// drift apart.
ProfileRequest valid() {
    return {"agent", "production", "client_mtls", std::nullopt, 30, std::nullopt, std::nullopt};
}

TEST(ProfileRequests, ChecksRunInOrderWithTheirMessages) {
    const std::string ids = R"(["agent", "service", "user", "app"])";
    const std::string usages = R"(["client_mtls", "server_tls", "mtls_both"])";
    // A case is an edit of the valid request and the expected message; nullopt means the edited
    // request is accepted.
    struct Case {
        std::function<void(ProfileRequest&)> change;
        std::optional<std::string> message;
    };
    // Cases with two bad members fix the order: identity_type is reported before usage, usage
    // before environment, and algorithm before key_reuse_policy. The day limits are tried on both
    // sides, with 1095 accepted and 1096 refused. Values are compared exactly: "Agent" fails for
    // its capital, while an environment of one space passes because only the empty text is
    // refused.
    const Case cases[] = {
        {[](ProfileRequest&) {}, std::nullopt},
        {[](ProfileRequest& p) { p.identity_type = "Agent"; },
         "invalid identity_type 'Agent' - must be one of " + ids},
        {[](ProfileRequest& p) {
             p.identity_type = "x";
             p.usage = "y";
         },
         "invalid identity_type 'x' - must be one of " + ids},
        {[](ProfileRequest& p) { p.usage = "tls"; },
         "invalid usage 'tls' - must be one of " + usages},
        {[](ProfileRequest& p) {
             p.usage = "tls";
             p.environment = "";
         },
         "invalid usage 'tls' - must be one of " + usages},
        {[](ProfileRequest& p) { p.environment = ""; }, "environment must not be empty"},
        {[](ProfileRequest& p) { p.environment = "*"; }, std::nullopt},
        {[](ProfileRequest& p) { p.environment = " "; }, std::nullopt},
        {[](ProfileRequest& p) { p.validity_days = 0; }, "validity_days 0 out of range [1, 1095]"},
        {[](ProfileRequest& p) { p.validity_days = -5; },
         "validity_days -5 out of range [1, 1095]"},
        {[](ProfileRequest& p) { p.validity_days = 1096; },
         "validity_days 1096 out of range [1, 1095]"},
        {[](ProfileRequest& p) { p.validity_days = 1095; }, std::nullopt},
        {[](ProfileRequest& p) { p.algorithm = "Rsa4096"; },
         R"(invalid algorithm 'Rsa4096' - must be one of ["EcdsaP256", "EcdsaP384"])"},
        {[](ProfileRequest& p) { p.algorithm = "EcdsaP384"; }, std::nullopt},
        {[](ProfileRequest& p) {
             p.algorithm = "x";
             p.key_reuse_policy = "y";
         },
         R"(invalid algorithm 'x' - must be one of ["EcdsaP256", "EcdsaP384"])"},
        {[](ProfileRequest& p) { p.key_reuse_policy = "keep"; },
         R"(invalid key_reuse_policy 'keep' - must be one of ["generate_new", "reuse_existing"])"},
        {[](ProfileRequest& p) { p.key_reuse_policy = "reuse_existing"; }, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each case starts from a new valid request, so no edit carries over to the next.
        auto p = valid();
        cases[i].change(p);
        EXPECT_EQ(api::admin::validate_profile(p), cases[i].message) << "case " << i;
    }
}

TEST(ProfileDefaults, EightDistinctValidTriplesAndAFreshListEachCall) {
    auto first = api::admin::hardcoded_defaults();
    ASSERT_EQ(first.size(), 8u);
    // The dump lists members by name, so this fixes the content of the first default and not an
    // order of insertion.
    EXPECT_EQ(first[0].dump(),
              R"({"algorithm":"EcdsaP256","environment":"production","identity_type":"agent",)"
              R"("key_reuse_policy":"generate_new","source":"default","usage":"client_mtls",)"
              R"("validity_days":47})");
    EXPECT_EQ(first[7]["identity_type"], "app");
    EXPECT_EQ(first[7]["environment"], "*");
    std::set<std::tuple<std::string, std::string, std::string>> triples;
    for (const auto& d : first) {
        // The set drops repeated triples, so a size of 8 at the end proves that no two defaults
        // share identity type, environment and usage.
        triples.emplace(d["identity_type"], d["environment"], d["usage"]);
        ProfileRequest p{d["identity_type"], d["environment"],      d["usage"],  d["algorithm"],
                         d["validity_days"], d["key_reuse_policy"], std::nullopt};
        EXPECT_EQ(api::admin::validate_profile(p), std::nullopt) << d.dump();
    }
    EXPECT_EQ(triples.size(), 8u);
    const auto copy = first;
    // Changing the caller's list must not show in the next call; if the function handed out shared
    // state, the comparison would see 1 day instead of 47.
    first[0]["validity_days"] = 1;
    EXPECT_EQ(api::admin::hardcoded_defaults(), copy);
}

}  // namespace
