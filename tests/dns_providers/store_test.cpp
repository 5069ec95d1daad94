// Sealed provider configurations, the named-provider store and the
// resolution of the provider that serves a renewal.
#include <gtest/gtest.h>

#include "dns_providers/resolve.hpp"
#include "dns_providers/route53.hpp"
#include "dns_providers/store.hpp"
#include "support/database.hpp"
#include "support/errors.hpp"

namespace {

using testsupport::error_of;
// Seals provider configurations under this passphrase, stores them by id and follows them through
// to the client that a renewal gets. Sealing, storing and building come first and leave `cf` in
// the store; the resolution part then relies on it and adds profiles, a broken provider and a
// provider in the slot, so the order of the steps matters. Failures are compared as text, because
// a resolution returns its error as a string instead of throwing.
constexpr const char* kPass = "dns-store-passphrase";

TEST(DnsProviderStore, SealingStoreAndResolution) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto pool = db.pool();
    namespace store = dns_providers::store;

    const nlohmann::json cf{{"api_token", "t"}, {"zone_id", "z"}};
    const auto a = dns_providers::encrypt_provider_config(kPass, cf);
    const auto b = dns_providers::encrypt_provider_config(kPass, cf);
    // The same passphrase and configuration must not give the same sealed text twice, so equal
    // configurations cannot be spotted in the store.
    EXPECT_NE(a, b);
    EXPECT_EQ(dns_providers::decrypt_provider_config(kPass, b), cf);
    // A wrong passphrase has to end in an error, not in garbage passed on as a configuration.
    EXPECT_NE(error_of([&] { dns_providers::decrypt_provider_config("wrong-passphrase", a); }),
              "(no error)");

    EXPECT_TRUE(store::list(*pool).empty());
    EXPECT_FALSE(store::any_configured(*pool));
    store::upsert(*pool, "cf", "Cloudflare prod", "cloudflare", a);
    const auto first = store::get(*pool, "cf");
    ASSERT_TRUE(first);
    // A second `upsert` of the same id replaces name and configuration but keeps `created_at`.
    store::upsert(*pool, "cf", "Cloudflare", "cloudflare", b);
    const auto second = store::get_with_config(*pool, "cf");
    EXPECT_EQ(second->created_at, first->created_at);
    EXPECT_EQ(second->name, "Cloudflare");
    EXPECT_EQ(second->config_enc, b);
    EXPECT_TRUE(store::any_configured(*pool));

    // Builds: missing members in order, unknown kinds.
    auto build_error = [&](const std::string& kind, const nlohmann::json& cfg) {
        return error_of([&] {
            dns_providers::build_provider_from_encrypted(
                kPass, kind, dns_providers::encrypt_provider_config(kPass, cfg));
        });
    };
    // All members are missing, and the error names the first one in the order of checking.
    EXPECT_EQ(build_error("route53", nlohmann::json::object()), "route53 config missing 'access_key_id'");
    // A stored configuration without a region keeps the default one.
    EXPECT_EQ(
        build_error("route53",
                    {{"access_key_id", "a"}, {"secret_access_key", "s"}, {"hosted_zone_id", "z"}}),
        "(no error)");
    EXPECT_EQ(build_error("gcloud", {{"project_id", "p"}}), "gcloud config missing 'managed_zone'");
    // A member of the wrong type counts as missing: here `api_token` is the number 1.
    EXPECT_EQ(build_error("cloudflare", {{"api_token", 1}}), "cloudflare config missing 'api_token'");
    EXPECT_EQ(build_error("bind", cf), "unknown DNS provider: bind");
    EXPECT_EQ(build_error("gcloud", {{"project_id", "p"}, {"managed_zone", "z"},
                                     {"service_account_json", "{not json"}})
                  .rfind("invalid service account JSON", 0),
              0u);

    // Resolution.
    dns_providers::DnsProviderSlot slot;
    // Folds both outcomes into one string: the error text if there is one, otherwise the word
    // `provider`. It does not tell which provider was picked.
    auto resolve = [&](const std::optional<std::string>& profile) {
        auto r = dns_providers::resolve_dns_provider(*pool, slot, kPass, "web.example.test", profile);
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "provider";
    };
    // The store already holds `cf`, but no profile names it and the slot is still empty. A stored
    // provider is not picked on its own.
    EXPECT_EQ(resolve(std::nullopt), "No DNS provider is configured on this Ostrel.");
    // One profile for each form the provider id can take: only spaces, an id not in the store, a
    // stored id with spaces around it, and one whose configuration will not build.
    pool->autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "INSERT INTO renewal_profiles (id, name, email, dns_provider_id) VALUES "
            "('00000000-0000-4000-8000-000000000001', 'Blank', 'a@x', '   '), "
            "('00000000-0000-4000-8000-000000000002', 'Gone', 'a@x', 'ghost'), "
            "('00000000-0000-4000-8000-000000000003', 'Named', 'a@x', ' cf '), "
            "('00000000-0000-4000-8000-000000000004', 'Odd', 'a@x', 'odd')");
    });
    // Seals and stores without complaint although `zone_id` is missing; the gap shows only when
    // the client is built.
    store::upsert(*pool, "odd", "Odd", "cloudflare",
                  dns_providers::encrypt_provider_config(kPass, {{"api_token", "t"}}));
    // Filled only now, because the check with an empty slot had to come before. From here on a
    // fallback exists, so the errors below show that it is not used for a named provider.
    slot.set(std::make_shared<const dns_providers::Route53Dns>("a", "s", "z", "us-east-1"));
    // An id of spaces counts as no id, so the provider in the slot serves.
    EXPECT_EQ(resolve("00000000-0000-4000-8000-000000000001"), "provider");
    EXPECT_EQ(resolve("00000000-0000-4000-8000-000000000002"),
              "Renewal profile 'Gone' names DNS provider 'ghost', which no longer exists. Pick a "
              "configured DNS provider on the profile, or re-add 'ghost' in Settings → DNS "
              "providers.");
    // The spaces around ` cf ` are trimmed before the lookup; otherwise this would be the
    // no-longer-exists error.
    EXPECT_EQ(resolve("00000000-0000-4000-8000-000000000003"), "provider");
    EXPECT_EQ(resolve("00000000-0000-4000-8000-000000000004"),
              "DNS provider 'odd' (named by renewal profile 'Odd') could not be loaded: cloudflare "
              "config missing 'zone_id'. Re-enter its credentials in Settings → DNS providers - a CA "
              "passphrase rotation strands them.");
    // Asks only whether the named provider exists, not whether it can be built: true for `odd`,
    // which fails to resolve above. It is false for `ghost` even though the slot is filled.
    EXPECT_TRUE(dns_providers::dns_provider_configured(*pool, slot, "web.example.test",
                                                       "00000000-0000-4000-8000-000000000004"));
    EXPECT_FALSE(dns_providers::dns_provider_configured(*pool, slot, "web.example.test",
                                                        "00000000-0000-4000-8000-000000000002"));
    EXPECT_EQ(store::profile_names_using(*pool, "ghost"), std::vector<std::string>{"Gone"});
    EXPECT_TRUE(store::profile_names_using(*pool, "nobody").empty());
    // The result tells whether a row was removed, so the second call on the same id gives false
    // and does not throw.
    EXPECT_TRUE(store::remove(*pool, "cf"));
    EXPECT_FALSE(store::remove(*pool, "cf"));
}

}  // namespace
