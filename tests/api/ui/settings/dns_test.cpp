// DNS provider settings against a fake Cloudflare API: checks before
// storing, the running provider swapped only after a good save, and the
// named providers' rules.
#include <gmock/gmock.h>

#include "acme/fakes.hpp"
#include "api/ui/settings/dns.hpp"
#include "dns_providers/cloudflare.hpp"
#include "dns_providers/resolve.hpp"
#include "dns_providers/store.hpp"
#include "api/ui/settings/fixture.hpp"

using namespace settingstest;
namespace settings = api::ui::settings;
using ::testing::HasSubstr;

namespace {

// Validation, sealing and storing are the real ones; only the step that builds a client from the
// stored configuration is replaced, so that its requests go to fake_.
class DnsSettings : public SettingsTest {
  protected:
    void SetUp() override {
        SettingsTest::SetUp();
        if (IsSkipped()) return;
        // The slot starts without a provider. Saving fills it and removing empties it, and the
        // tests read it to see which client is running.
        state_->dns_provider = std::make_shared<dns_providers::DnsProviderSlot>();
    }
    // Every client built from a sealed configuration talks to the fake.
    settings::ProviderBuilder to_fake() {
        // The client is built from what decrypting the sealed bytes gives, not from the values the
        // test passed in, so a configuration sealed wrongly would fail here. The provider name is
        // ignored because only Cloudflare is built. The lambda holds `this` and must not outlive
        // the fixture.
        return [this](std::string_view passphrase, const std::string&, crypto::ByteView sealed) {
            const auto config = dns_providers::decrypt_provider_config(passphrase, sealed);
            return std::make_shared<dns_providers::CloudflareDns>(
                config.at("api_token").get<std::string>(), config.at("zone_id").get<std::string>(),
                fake_.api_base());
        };
    }
    // Goes through the settings functions and not through run(), because the builder can be handed
    // over here.
    void save(const sa::SaveCloudflareDns& a) {
        settings::save_dns_provider(caller(), "cloudflare",
                                    settings::validated_dns_credentials(
                                        dns_providers::CloudflareConfig{a.api_token, a.zone_id}),
                                    to_fake());
    }

    acmetest::FakeCloudflare fake_{nullptr};
};

TEST_F(DnsSettings, CredentialRulesRefuseBeforeAnythingIsStored) {
    using dns_providers::CloudflareConfig;
    using dns_providers::GcloudConfig;
    using dns_providers::Route53Config;
    struct Case {
        api::ui::dto::DnsProviderCredentials credentials;
        std::string message;
    };
    // A token of spaces counts as missing, and so does an empty last field. The last key file
    // opens a brace and never closes it, so it fails as JSON even though it begins like a real
    // one.
    for (const auto& c : std::vector<Case>{
             {CloudflareConfig{"   ", "zone"}, "API token and Zone ID are required"},
             {Route53Config{"id", "secret", "zone", ""}, "All Route53 fields are required"},
             {GcloudConfig{"p", " ", "{}"}, "All Google Cloud DNS fields are required"},
             {GcloudConfig{"p", "z", "plain words"}, "Service account JSON is invalid"},
             {GcloudConfig{"p", "z", "{\"type\": \"service_account\""},
              "Service account JSON is invalid"}}) {
        EXPECT_EQ(refusal_of([&] { settings::validated_dns_credentials(c.credentials); }),
                  (Refusal{400, c.message}))
            << c.message;
        // The id and name are valid, so the credentials are the only thing left to refuse, and the
        // action has to give the same message as the function.
        EXPECT_EQ(refusal(sa::SaveDnsProvider{"prod", "Prod", c.credentials}),
                  (Refusal{400, c.message}));
    }
    // A valid key file is kept as the text it was.
    const auto object =
        settings::validated_dns_credentials(GcloudConfig{"p", "z", "{ \"a\" : 1 }"});
    // The spaces inside must survive. Parsing the text and writing it out again would lose them,
    // so parsing may serve only as a check.
    EXPECT_EQ(object.at("service_account_json"), "{ \"a\" : 1 }");
    EXPECT_EQ(refusal(sa::SaveCloudflareDns{"", "zone"}),
              (Refusal{400, "API token and Zone ID are required"}));
    // The Ostrel-wide provider and the named ones live in separate tables, and both have to be
    // empty after the refusals.
    EXPECT_EQ(count("SELECT count(*) FROM dns_provider_config"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM dns_providers"), 0);
}

TEST_F(DnsSettings, TheRunningProviderChangesOnlyAfterAGoodSave) {
    EXPECT_EQ(refusal(sa::TestDns{}), (Refusal{409, "No DNS provider is configured"}));
    save({"cf-token", "zone-1"});
    EXPECT_EQ(value("SELECT provider FROM dns_provider_config"), "cloudflare");
    // Sealed at rest: the token is nowhere in the row.
    EXPECT_EQ(value("SELECT position('cf-token' in encode(config_enc, 'escape')) FROM"
                    " dns_provider_config"),
              "0");
    // Held so that the pointer can be compared after the failed save. Holding it also keeps the
    // client alive, so a new one cannot turn up at the same address.
    const auto first = state_->dns_provider->get();
    ASSERT_TRUE(first);
    // No builder is passed here, so the check relies on the client that the save put in the slot.
    run(sa::TestDns{});

    // Credentials the provider refuses: 500 with the check's text, nothing stored,
    // the earlier client still runs.
    const auto before = value("SELECT encode(config_enc, 'hex') FROM dns_provider_config");
    const auto r = refusal_of([&] { save({"wrong-token", "zone-1"}); });
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(value("SELECT encode(config_enc, 'hex') FROM dns_provider_config"), before);
    // The same object, not merely one with equal credentials: a failed save must not rebuild or
    // empty the slot.
    EXPECT_EQ(state_->dns_provider->get(), first);
    run(sa::TestDns{});

    run(sa::RemoveDns{});
    // Removal has to stop the running client too, not only delete the row.
    EXPECT_EQ(state_->dns_provider->get(), nullptr);
    EXPECT_EQ(refusal(sa::TestDns{}), (Refusal{409, "No DNS provider is configured"}));
    run(sa::RemoveDns{});  // nothing there: still fine
}

TEST_F(DnsSettings, NamedProviders) {
    const dns_providers::CloudflareConfig good{"cf-token", "zone-1"};
    auto save_named = [&](const std::string& id, const std::string& name,
                          const api::ui::dto::DnsProviderCredentials& creds) {
        settings::save_named(caller(), sa::SaveDnsProvider{id, name, creds}, to_fake());
    };
    const std::string slug =
        "DNS provider id must be 1-64 characters of letters, digits, '-' or '_'";
    // The dot is outside the allowed characters, and the next id has 65 characters, one over the
    // limit. The same text answers both.
    EXPECT_EQ(refusal_of([&] { save_named("prod.dns", "P", good); }), (Refusal{400, slug}));
    EXPECT_EQ(refusal_of([&] { save_named(std::string(65, 'a'), "P", good); }),
              (Refusal{400, slug}));
    EXPECT_EQ(refusal_of([&] { save_named("x", std::string(129, 'n'), good); }),
              (Refusal{400, "DNS provider name must be 1-128 characters"}));
    // A provider the fake refuses stores nothing.
    EXPECT_EQ(refusal_of([&] {
                  save_named("bad", "Bad", dns_providers::CloudflareConfig{"no", "zone-1"});
              }).status,
              500);
    EXPECT_EQ(count("SELECT count(*) FROM dns_providers"), 0);

    // 128 characters of two bytes each, 256 bytes in all. The name is accepted only if the limit
    // counts characters; a count of bytes would refuse it.
    std::string multibyte;
    for (int i = 0; i < 128; ++i) multibyte += "\xc3\xa9";
    save_named(std::string(64, 'a'), "Long", good);
    // The id is trimmed and lowered to "prod_dns". The name has 130 characters with its outer
    // spaces, so it has to be trimmed before its length is checked.
    save_named(" Prod_DNS ", " " + multibyte + " ", good);
    EXPECT_EQ(value("SELECT name FROM dns_providers WHERE id = 'prod_dns'"), multibyte);
    const auto created = value("SELECT created_at FROM dns_providers WHERE id = 'prod_dns'");
    // Saving under an existing id updates that row: the name changes and created_at stays as first
    // stored.
    save_named("prod_dns", "Renamed", good);
    EXPECT_EQ(value("SELECT name || '|' || created_at FROM dns_providers WHERE id = 'prod_dns'"),
              "Renamed|" + created);
    EXPECT_EQ(state_->dns_provider->get(), nullptr);  // named ones never run Ostrel-wide

    // The id is lowered for the lookup as well, so the upper-case spelling finds "prod_dns".
    settings::test_dns_provider(caller(), sa::TestDnsProvider{"PROD_DNS"}, to_fake());
    EXPECT_EQ(refusal_of([&] {
                  settings::test_dns_provider(caller(), sa::TestDnsProvider{"none"}, to_fake());
              }),
              (Refusal{404, "DNS provider not found"}));

    // Inserted as Web, then Edge, but expected as "Edge, Web" in the refusal, so the names are
    // listed in alphabetical order.
    for (const char* name : {"Web", "Edge"})
        exec(
            "INSERT INTO renewal_profiles (id, name, email, provider_id, dns_provider_id,"
            " created_at, updated_at) VALUES (gen_random_uuid(), $1, 'a@b.c', 'letsencrypt',"
            " 'prod_dns', canonical_now(), canonical_now())",
            std::string(name));
    EXPECT_EQ(refusal(sa::RemoveDnsProvider{"prod_dns"}),
              (Refusal{400,
                       "DNS provider 'prod_dns' is still selected by renewal profile(s): "
                       "Edge, Web. Point them at another provider first."}));
    EXPECT_EQ(count("SELECT count(*) FROM dns_providers WHERE id = 'prod_dns'"), 1);
    EXPECT_EQ(refusal(sa::RemoveDnsProvider{"gone"}), (Refusal{404, "DNS provider not found"}));
    // 64 capitals fold to the id stored as 64 small letters. That row goes, and the one left is
    // prod_dns, whose removal was refused.
    run(sa::RemoveDnsProvider{std::string(64, 'A')});
    EXPECT_EQ(count("SELECT count(*) FROM dns_providers"), 1);
}

}  // namespace
