// The settings form of a DNS provider: the three kinds read strictly, the
// stored configuration written with the same members, the client built from
// it, and the not-blank rules of a named provider.
#include <gtest/gtest.h>

#include "dns_providers/credentials.hpp"
#include "dns_providers/store.hpp"
#include "support/database.hpp"
#include "support/errors.hpp"

namespace {

using testsupport::error_of;

// Parses a settings body into typed credentials, turns them back into kind and stored object, and
// builds a client from them. A refused body surfaces as `json::ReadError`, whose message takes the
// place of the result, so one `want` column serves both outcomes. The second test needs a database
// and checks that a refused `upsert` leaves the store empty.
TEST(DnsProviderCredentials, ReadsTheThreeKindsAndRefusesOthers) {
    struct Case {
        const char* name;
        std::string body;
        std::string want;  // the stored configuration object, or the error
    };
    // The stored objects list their members alphabetically, whatever the order in the body:
    // `region` comes before `secret_access_key` although the body gives it last.
    const std::vector<Case> cases = {
        {"cloudflare", R"({"provider":"cloudflare","api_token":"t","zone_id":"z"})",
         R"(cloudflare {"api_token":"t","zone_id":"z"})"},
        {"route53 with region",
         R"({"provider":"route53","access_key_id":"a","secret_access_key":"s","hosted_zone_id":"Z1","region":"eu-west-1"})",
         R"(route53 {"access_key_id":"a","hosted_zone_id":"Z1","region":"eu-west-1","secret_access_key":"s"})"},
        // Nobody chose a region: the form does not pick one.
        {"route53 without region",
         R"({"provider":"route53","access_key_id":"a","secret_access_key":"s","hosted_zone_id":"Z1"})",
         "missing field `region`"},
        {"gcloud",
         R"({"provider":"gcloud","project_id":"p","managed_zone":"m","service_account_json":"{}"})",
         R"(gcloud {"managed_zone":"m","project_id":"p","service_account_json":"{}"})"},
        {"unknown kind", R"({"provider":"digitalocean","api_token":"t"})",
         "unknown variant `digitalocean`, expected one of `cloudflare`, `route53`, `gcloud`"},
        {"no kind", R"({"api_token":"t","zone_id":"z"})", "missing field `provider`"},
        {"missing member", R"({"provider":"cloudflare","api_token":"t"})",
         "missing field `zone_id`"},
    };
    for (const auto& c : cases) {
        std::string got;
        // Only `ReadError` is turned into text. Another exception, for instance one from
        // `build_provider`, escapes and fails the test. The gcloud case builds with `{}` as its
        // account because the key is not looked for until an assertion is made.
        try {
            const auto config = json::parse<dns_providers::DnsProviderCredentials>(c.body);
            got = dns_providers::provider_kind(config) + " " +
                  dns_providers::config_object(config).dump();
            EXPECT_NE(dns_providers::build_provider(config), nullptr) << c.name;
        } catch (const json::ReadError& e) {
            got = e.message();
        }
        // Compares only as many characters as `want` has, so a message may go on after the
        // expected text. The failure output prints `got` in full.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    }
}

TEST(DnsProviderCredentials, ANamedProviderNeedsAnIdAndAName) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    namespace store = dns_providers::store;
    // Lacks `zone_id`, yet the `upsert` below accepts it: storing does not check that a client can
    // be built from the configuration.
    const auto sealed = dns_providers::encrypt_provider_config("pass", {{"api_token", "t"}});
    // A space and a tab count as blank, so a check for an empty string alone would not be enough.
    EXPECT_EQ(error_of([&] { store::upsert(*pool, " \t", "Cloudflare", "cloudflare", sealed); }),
              "DNS provider id must not be blank");
    EXPECT_EQ(error_of([&] { store::upsert(*pool, "cf", "  ", "cloudflare", sealed); }),
              "DNS provider name must not be blank");
    // Neither refused call may have left a row behind. This has to be asked before the valid
    // `upsert`, which turns the answer to true.
    EXPECT_FALSE(store::any_configured(*pool));
    store::upsert(*pool, "cf", "Cloudflare", "cloudflare", sealed);
    EXPECT_TRUE(store::any_configured(*pool));
}

}  // namespace
