// The ACME kinds of the Settings page: allowlist names, account deletion and
// its usage check, EAB credentials and custom certificate providers.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "acme/config_source.hpp"
#include "acme/default_account.hpp"
#include "acme/registry.hpp"
#include "api/ui/settings/acme.hpp"
#include "api/ui/settings/fixture.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"

using namespace settingstest;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// Expected both from normalized_domain called directly and from the AddAcmeDomain action, so the
// two paths must give the same text. Names holding a space or a slash, or nothing but dots, get
// the shorter "Invalid ACME domain" instead.
const std::string kNotQualified =
    "Invalid ACME domain - expected a fully-qualified name such as example.com or *.example.com";

// The builders write straight to the tables instead of running settings actions, so setting up a
// test adds nothing to audit_log. The test that expects an empty audit_log after a refusal depends
// on that.
class AcmeSettings : public SettingsTest {
  protected:
    // creds_enc gets one filler byte, which is enough for tests that look up or delete the row. A
    // test that must open the credentials needs an account made by acme::open_default_account, as
    // the re-registration test does.
    void add_account(const std::string& id, const std::string& email,
                     const std::string& environment = "production",
                     const std::string& provider = "letsencrypt") {
        exec(
            "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, updated_at,"
            " provider_id, environment) VALUES ($1, '\\x00', $2, 'test', canonical_now(),"
            " canonical_now(), $3, $4)",
            id, email, provider, environment);
    }
    // Returns the generated id as text, so a test can put it in a renewal's metadata as
    // profile_id, the link by which a renewal counts towards the account's use.
    std::string add_profile(const std::string& name, const std::string& email, bool staging,
                            const std::string& provider = "letsencrypt") {
        return value(
            "INSERT INTO renewal_profiles (id, name, email, staging, provider_id,"
            " created_at, updated_at) VALUES (gen_random_uuid(), $1, $2, $3, $4,"
            " canonical_now(), canonical_now()) RETURNING id::text",
            name, email, staging, provider);
    }
};

// The rules are checked twice: first on the bare function, then through the add and remove
// actions, where the table shows that the normalised form is what gets stored and matched.
TEST_F(AcmeSettings, DomainNamesAreNormalisedOrRefused) {
    struct Case {
        std::string in;
        std::string out;  // empty: refused with `message`
        std::string message;
    };
    // Outer spaces and trailing dots go and letters are lowered, so " Example.COM.. " ends as
    // "example.com". A leading "*." is kept but does not count as a label: "*.com" contains a dot,
    // yet only "com" is left behind the wildcard, and it is refused just as "localhost" is.
    for (const auto& c : std::vector<Case>{
             {" Example.COM.. ", "example.com", ""},
             {"*.Example.com", "*.example.com", ""},
             {"a.b.c.", "a.b.c", ""},
             {"*.com", "", kNotQualified},
             {"localhost", "", kNotQualified},
             {"*.", "", kNotQualified},
             {"exa mple.com", "", "Invalid ACME domain"},
             {"example.com/x", "", "Invalid ACME domain"},
             {" ... ", "", "Invalid ACME domain"},
         }) {
        if (c.out.empty()) {
            EXPECT_EQ(refusal_of([&] { api::ui::settings::normalized_domain(c.in); }),
                      (Refusal{400, c.message}))
                << c.in;
        } else {
            EXPECT_EQ(api::ui::settings::normalized_domain(c.in), c.out) << c.in;
        }
    }
    // Both spellings come to the same name, and the second add has to succeed without storing
    // anything. A duplicate row would make the aggregate read "example.com,example.com".
    run(sa::AddAcmeDomain{" Example.COM.. "});
    run(sa::AddAcmeDomain{"example.com"});
    EXPECT_EQ(value("SELECT string_agg(domain, ',') FROM acme_domain_allowlist"), "example.com");
    EXPECT_EQ(refusal(sa::AddAcmeDomain{"*.com"}), (Refusal{400, kNotQualified}));
    // Removal normalises its argument too, so another case and a trailing dot still hit the stored
    // row. Removing a name that was not on the list is not an error.
    run(sa::RemoveAcmeDomain{"EXAMPLE.com."});
    run(sa::RemoveAcmeDomain{"never.example.com"});
    EXPECT_EQ(count("SELECT count(*) FROM acme_domain_allowlist"), 0);
}

// A profile counts as a user when its email, provider and environment fit the account, and a
// renewal when its metadata names such a profile. The refusal has to name both kinds, so that the
// operator knows what to move or wait for.
TEST_F(AcmeSettings, DeletingAnAccountInUseIsRefusedWithWhatUsesIt) {
    add_account("acct-1", "ops@example.com");
    const auto alpha = add_profile("Alpha", "ops@example.com", false);
    const auto beta = add_profile("Beta", "ops@example.com", false);
    add_profile("Staged", "ops@example.com", true);  // another environment: not a user
    add_renewal({.hostname = std::string("www.example.com"),
                 .started_at = "2026-01-02T00:00:00+00:00",
                 .metadata = R"({"profile_id":")" + alpha + R"("})"});
    // Without a hostname the message has to fall back on the renewal's own id, which is why the id
    // is kept. This renewal started a day before the other one and is expected after it in the
    // list.
    const auto bare = add_renewal({.hostname = std::nullopt,
                                   .port = std::nullopt,
                                   .started_at = "2026-01-01T00:00:00+00:00",
                                   .metadata = R"({"profile_id":")" + beta + R"("})"});

    // The account is in use at this point, yet the wrong address gives 400 and not 409: the
    // confirmation is checked before the usage.
    EXPECT_EQ(refusal(sa::DeleteAcmeAccount{"acct-1", "someone@example.com"}),
              (Refusal{400, "Type the account's contact email to confirm"}));
    EXPECT_EQ(refusal(sa::DeleteAcmeAccount{"nope", "ops@example.com"}),
              (Refusal{404, "ACME account not found"}));
    // The typed address is compared without regard to case or outer spaces, so this one passes the
    // confirmation and reaches the usage check.
    const auto r = refusal(sa::DeleteAcmeAccount{"acct-1", "  OPS@example.COM "});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.state, "account_in_use");
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(r.message,
              "ACME account acct-1 is still used by renewal profile(s): Alpha, Beta and 2 "
              "in-flight renewal(s) for www.example.com, " +
                  bare.str() +
                  ". Point the profile(s) at another contact email or provider, and let the "
                  "renewal(s) finish, before deleting it.");
    // A refused deletion leaves the account in place and writes no audit row.
    EXPECT_EQ(count("SELECT count(*) FROM acme_accounts"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
}

TEST_F(AcmeSettings, DeletingAnAccountAuditsAndTellsTheFeed) {
    add_account("acct-2", "Ops@Example.com", "staging");
    add_profile("Prod only", "Ops@Example.com", false);  // production: does not block
    run(sa::DeleteAcmeAccount{"acct-2", "ops@example.com"});
    EXPECT_EQ(count("SELECT count(*) FROM acme_accounts"), 0);
    // The detail is compared as exact text, so key order and spacing matter: the keys are
    // alphabetical with no spaces between them. ca_deactivated is false because only the local
    // copy goes.
    EXPECT_EQ(value("SELECT actor || '|' || target_id || '|' || detail FROM audit_log WHERE"
                    " event_type = 'acme_account_deleted'"),
              R"(user:op|acct-2|{"account_id":"acct-2","ca_deactivated":false,)"
              R"("email":"Ops@Example.com","environment":"staging","provider_id":"letsencrypt",)"
              R"("provider_name":"Let's Encrypt"})");
    const auto events = state_->activity->recent(10);
    // Must be an ASSERT: with an empty feed the next check would read past the end of the list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message,
              "ACME account for `Ops@Example.com` at Let's Encrypt (staging) deleted by user:op"
              " - the Ostrel's copy only; the account stays registered at the CA");
}

// The default client lives in memory besides its row in the table, so deleting the row is not
// enough. The running client has to be retired as well, or orders would go on using the deleted
// account.
TEST_F(AcmeSettings, DeletingTheDefaultAccountEndsItsUse) {
    acme::AcmeClient held;
    held.email = "ops@example.com";
    held.provider_id = "letsencrypt";
    held.staging = false;
    state_->acme_default = std::make_shared<acme::SharedAcmeClient>(held);
    // Same email and provider as the held client, but staging while the client is production.
    // Deleting this row must not touch the client.
    add_account("other", "ops@example.com", "staging");
    add_account("default", "ops@example.com", "production");

    run(sa::DeleteAcmeAccount{"other", "ops@example.com"});
    // Compares pointers: the very same client is still handed out, not an equal one built anew.
    EXPECT_EQ(acme::default_client(*state_), state_->acme_default);

    run(sa::DeleteAcmeAccount{"default", "ops@example.com"});
    // The pointer stays in state_ after the deletion. The retired flag on the client is what tells
    // default_client to pass it over and turn to the registry.
    EXPECT_TRUE(state_->acme_default->retired);
    // The next order opens the account anew through the registry, never the
    // deleted account's client (here there is no registry to open it).
    EXPECT_THAT(testsupport::error_of([&] { acme::default_client(*state_); }),
                HasSubstr("the ACME client registry is not running"));
    // Here the outcome comes back as the string alternative of the variant, where default_client
    // throws.
    const auto source = acme::resolve_acme_client_for(*state_, "www.example.com", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(source));
}

TEST_F(AcmeSettings, FetchedEabIsSealedAndARefusalStoresNothing) {
    // The handler captures this flag by reference, so one server can play both answers. It is
    // declared before the server and therefore outlives it.
    bool succeed = true;
    http::Router r;
    r.post("/acme/eab-credentials-email", [&](http::Request&) {
        // The refusal comes with HTTP status 200, so the caller has to read the `success` field.
        // Going by the status alone would take a refusal for issued credentials.
        if (!succeed)
            return http::Response::json(
                200, nlohmann::json{{"success", false}, {"error", {{"type", "invalid_email"}}}});
        return http::Response::json(
            200,
            nlohmann::json{{"success", true}, {"eab_kid", "kid-7"}, {"eab_hmac_key", "c2VjcmV0"}});
    });
    testsupport::TestServer fake(std::move(r));
    const std::string base = "http://127.0.0.1:" + std::to_string(fake.port());
    // Spaces around the address must not get the request refused as an invalid email.
    const sa::FetchProviderEab ask{"zerossl", " ops@example.com "};

    succeed = false;
    EXPECT_EQ(refusal_of([&] { api::ui::settings::fetch_provider_eab(caller(), ask, base); }),
              (Refusal{400, "ZeroSSL declined to issue EAB credentials: invalid_email"}));
    // coalesce turns a NULL key ID into text that can be compared; 'none' shows that the declined
    // request stored nothing.
    EXPECT_EQ(value("SELECT coalesce(eab_kid, 'none') FROM acme_providers WHERE id = 'zerossl'"),
              "none");
    succeed = true;
    api::ui::settings::fetch_provider_eab(caller(), ask, base);
    const auto row = *acme::providers::get(*pool_, "zerossl");
    EXPECT_EQ(row.eab_kid, "kid-7");
    ASSERT_TRUE(row.eab_hmac_enc);
    // The key arrives as eight characters of encoded text, and the sealed column opens to the six
    // decoded bytes. Sealing the text as received would fail here.
    EXPECT_EQ(acme::providers::decrypt_eab_hmac(state_->ca_passphrase, *row.eab_hmac_enc),
              (crypto::Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
}

TEST_F(AcmeSettings, ReregistrationReplacesAnAccountThatNoLongerOpens) {
    KORVANE_REQUIRE_PEBBLE();
    testsupport::Pebble pebble;
    // OpenSSL takes its default trust from SSL_CERT_FILE, and Pebble's certificate comes from a CA
    // of its own. The override lasts as long as this object, so it has to stay in scope for the
    // calls below that reach Pebble.
    testsupport::ScopedEnv trust("SSL_CERT_FILE", pebble.ca_file().c_str());
    // Both directory columns point at Pebble, so neither environment of this provider leads to the
    // real CA.
    exec(
        "UPDATE acme_providers SET directory_url = $1, staging_directory_url = $1 WHERE id ="
        " 'letsencrypt'",
        pebble.directory_url());
    // The id is made of email, provider and environment, but no account is stored yet, so it is
    // answered with 404.
    EXPECT_EQ(refusal(sa::ReregisterAcmeAccount{"ops@example.com:letsencrypt:production"}),
              (Refusal{404, "ACME account not found"}));
    // Registers a real account at Pebble and stores its credentials sealed. add_account would not
    // do, since the first re-registration below needs credentials that open.
    acme::open_default_account("ops@example.com", false, pool_, state_->ca_passphrase);
    const auto id = value("SELECT id FROM acme_accounts");
    const auto sealed = value("SELECT encode(creds_enc, 'hex') FROM acme_accounts");
    run(sa::ReregisterAcmeAccount{id});  // opens: nothing to replace
    EXPECT_EQ(value("SELECT encode(creds_enc, 'hex') FROM acme_accounts"), sealed);

    // Credentials that no longer open: the operator's re-registration stores a new account.
    exec("UPDATE acme_accounts SET creds_enc = '\\x0102'");
    run(sa::ReregisterAcmeAccount{id});
    const auto renewed = value("SELECT encode(creds_enc, 'hex') FROM acme_accounts");
    // The new value must be neither the broken bytes nor the earlier credentials, and the count of
    // one shows that the account was replaced, not added beside the old one.
    EXPECT_NE(renewed, "0102");
    EXPECT_NE(renewed, sealed);
    EXPECT_EQ(count("SELECT count(*) FROM acme_accounts"), 1);
}

TEST_F(AcmeSettings, EabCredentialsAndCustomProviders) {
    // A key ID of spaces counts as missing.
    EXPECT_EQ(refusal(sa::SetProviderEab{"zerossl", " ", "hmac"}),
              (Refusal{400, "Provider, key ID and HMAC are required"}));
    EXPECT_EQ(refusal(sa::SetProviderEab{"nobody", "kid", "hmac"}),
              (Refusal{404, "Certificate provider not found"}));
    // The row is searched below for the start of this HMAC text. The escape encoding leaves
    // printable bytes readable, so an unsealed value would be found; position gives 0 when there
    // is no match.
    run(sa::SetProviderEab{"zerossl", "kid-1", "c2VjcmV0LWhtYWM"});
    EXPECT_EQ(value("SELECT eab_kid FROM acme_providers WHERE id = 'zerossl'"), "kid-1");
    // Sealed: the HMAC text is nowhere in the row.
    EXPECT_EQ(value("SELECT position('c2VjcmV0' in encode(eab_hmac_enc, 'escape')) FROM"
                    " acme_providers WHERE id = 'zerossl'"),
              "0");
    const auto summary =
        api::ui::settings::provider_summary_from_row(*acme::providers::get(*pool_, "zerossl"));
    EXPECT_TRUE(summary.eab_secret_set);
    // Clearing an unknown provider gives 400 with the store's own text, while setting credentials
    // for one gives 404.
    run(sa::ClearProviderEab{"zerossl"});
    EXPECT_EQ(refusal(sa::ClearProviderEab{"nobody"}),
              (Refusal{400, "unknown ACME provider: nobody"}));

    // Changes a copy of the row in memory and saves nothing. A key ID without a sealed HMAC must
    // still be shown, but must not make the secret look set.
    auto kid_only = *acme::providers::get(*pool_, "google");
    kid_only.eab_kid = "kid";
    EXPECT_FALSE(api::ui::settings::provider_summary_from_row(kid_only).eab_secret_set);
    EXPECT_EQ(api::ui::settings::provider_summary_from_row(kid_only).eab_kid, "kid");

    // The e-mail is checked before the provider is looked up.
    EXPECT_EQ(refusal(sa::FetchProviderEab{"nobody", "no-at-sign"}),
              (Refusal{400, "A valid contact email is required"}));
    EXPECT_EQ(refusal(sa::FetchProviderEab{"", "a@b"}),
              (Refusal{400, "Provider and email are required"}));
    EXPECT_EQ(refusal(sa::FetchProviderEab{"google", "a@example.com"}),
              (Refusal{400,
                       "Google Trust Services does not publish an EAB credential API - "
                       "enter the key ID and HMAC by hand"}));

    const sa::AddCustomAcmeProvider custom{
        "my-ca", "My CA", "https://ca.example.com/dir", std::nullopt, "ca.example.com", false};
    // Only the display name is empty here; one missing field is enough for the refusal.
    EXPECT_EQ(refusal(sa::AddCustomAcmeProvider{"x", "", "https://a", std::nullopt, "a", false}),
              (Refusal{400,
                       "Provider id, display name, directory URL and CAA issuer domain are "
                       "required"}));
    run(custom);
    EXPECT_EQ(refusal(custom),
              (Refusal{400, "A certificate provider with this id already exists"}));
    // The id is not folded to lower case and accepted, as the id of a named DNS provider is. It is
    // refused, and no row appears under the spelling given.
    auto upper = custom;
    upper.id = "MY-CA2";
    EXPECT_EQ(refusal(upper).status, 400);
    EXPECT_EQ(count("SELECT count(*) FROM acme_providers WHERE id = 'MY-CA2'"), 0);
    // A provider that comes with the database cannot be deleted, while the one added above can.
    EXPECT_EQ(refusal(sa::DeleteAcmeProvider{"letsencrypt"}).status, 400);
    run(sa::DeleteAcmeProvider{"my-ca"});
    EXPECT_EQ(count("SELECT count(*) FROM acme_providers WHERE id = 'my-ca'"), 0);
}

}  // namespace
