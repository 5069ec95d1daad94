// Renewal profiles on the Settings page: every input rule, the provider
// cross-checks, and the stored row read back.
#include <gmock/gmock.h>

#include "api/ui/settings/profiles.hpp"
#include "core/encoding.hpp"
#include "dns_providers/store.hpp"
#include "api/ui/settings/fixture.hpp"

using namespace settingstest;
namespace settings = api::ui::settings;
using api::ui::dto::RenewalDeployWindow;
using api::ui::dto::RenewalProfileInput;

namespace {

// The baseline that the cases edit. It passes both the input rules and the provider rules, so a
// refusal comes from the edit alone. It sets no DNS provider and no deploy window.
RenewalProfileInput valid() {
    RenewalProfileInput p;
    p.name = "Web";
    p.email = "ops@example.com";
    p.staging = false;
    p.issuance_path = "delegated_dns";
    p.delivery_mode = "vesko_local";
    p.renewal_window_pct = 33;
    p.max_retries = 3;
    p.key_type = "ecdsa_p384";
    p.preferred_chain = "default";
    p.san_policy = "preserve";
    p.provider_id = "letsencrypt";
    return p;
}

// Only the throw counts here. The returned value is dropped; TheBuiltInLaneForcesItsProvider
// checks what validation changes in it.
Refusal input_refusal(const RenewalProfileInput& p) {
    return refusal_of([&] { settings::validated_profile_input(p); });
}

using Edit = std::function<void(RenewalProfileInput&)>;
struct Case {
    const char* what;
    Edit edit;
    std::string message;  // empty: accepted
};

const std::string kWeekday = "Invalid Deploy window weekday";
const std::string kHhMm = "Deploy window start and end must be HH:MM UTC";

RenewalDeployWindow window(std::vector<std::string> days, std::string start, std::string end) {
    return {std::move(days), std::move(start), std::move(end)};
}

TEST(ProfileInput, EveryRuleInOrder) {
    std::string multibyte;
    // Each turn adds one two-byte UTF-8 character, giving 128 characters in 256 bytes. The first
    // row also puts three spaces around them and is accepted, so the limit counts characters after
    // trimming, not bytes.
    for (int i = 0; i < 128; ++i) multibyte += "\xc3\xa9";
    // The refused email is 250 + 5 = 255 bytes long. The row with no days also has bad times yet
    // expects the weekday message, so days are checked before times. One lambda holds multibyte by
    // reference, so the string must outlive this table.
    const std::vector<Case> cases = {
        {"128 multi-byte", [&](auto& p) { p.name = "  " + multibyte + " "; }, ""},
        {"129", [](auto& p) { p.name = std::string(129, 'n'); },
         "Profile name must be 1-128 characters"},
        {"blank name", [](auto& p) { p.name = "   "; }, "Profile name must be 1-128 characters"},
        {"local part and @", [](auto& p) { p.email = "ops@"; }, ""},
        {"255-byte email", [](auto& p) { p.email = std::string(250, 'a') + "@b.cd"; },
         "A valid contact email is required"},
        {"capital lane", [](auto& p) { p.issuance_path = "HTTP01"; }, "Invalid Issuance path"},
        {"mode", [](auto& p) { p.delivery_mode = "email"; }, "Invalid Delivery mode"},
        {"key", [](auto& p) { p.key_type = "ed25519"; }, "Invalid Key type"},
        {"san", [](auto& p) { p.san_policy = "loose"; }, "Invalid SAN policy"},
        {"window 10", [](auto& p) { p.renewal_window_pct = 10; }, ""},
        {"window 90", [](auto& p) { p.renewal_window_pct = 90; }, ""},
        {"window 9", [](auto& p) { p.renewal_window_pct = 9; },
         "Renewal window percentage must be between 10 and 90"},
        {"window 91", [](auto& p) { p.renewal_window_pct = 91; },
         "Renewal window percentage must be between 10 and 90"},
        {"window -5", [](auto& p) { p.renewal_window_pct = -5; },
         "Renewal window percentage must be between 10 and 90"},
        {"retries 0", [](auto& p) { p.max_retries = 0; }, ""},
        {"retries 20", [](auto& p) { p.max_retries = 20; }, ""},
        {"retries 21", [](auto& p) { p.max_retries = 21; }, "Max retries must be between 0 and 20"},
        {"retries -1", [](auto& p) { p.max_retries = -1; }, "Max retries must be between 0 and 20"},
        {"no days, bad times", [](auto& p) { p.deploy_window = window({}, "x", "y"); },
         "Deploy window must include at least one weekday"},
        {"Mon second",
         [](auto& p) {
             // The first day is valid and the second differs only in case: matching is
             // case-sensitive, and one good day does not end the check.
             p.deploy_window = window({"mon", "Mon"}, "01:00", "02:00");
         },
         kWeekday},
        {"four-byte start", [](auto& p) { p.deploy_window = window({"mon"}, "1:00", "02:00"); },
         kHhMm},
        {"plus sign", [](auto& p) { p.deploy_window = window({"mon"}, "+1:00", "02:00"); }, ""},
        {"23:59", [](auto& p) { p.deploy_window = window({"sun"}, "23:59", "23:59"); }, ""},
        {"24:00", [](auto& p) { p.deploy_window = window({"sun"}, "24:00", "23:59"); }, kHhMm},
        {"overnight",
         [](auto& p) {
             // The end may come before the start, here 22:00 to 02:00 across midnight, and a day
             // may be listed twice.
             p.deploy_window = window({"fri", "fri"}, "22:00", "02:00");
         },
         ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one edit from carrying over into the next.
        auto p = valid();
        c.edit(p);
        // An accepted row must equal the default Refusal with status 0. A refused row is compared
        // on all four fields, so its state must also be null and its refused flag false.
        EXPECT_EQ(input_refusal(p), (c.message.empty() ? Refusal{} : Refusal{400, c.message}))
            << c.what;
    }
}

TEST(ProfileInput, TheBuiltInLaneForcesItsProvider) {
    auto p = valid();
    // The fields set below conflict with this lane, and validation overwrites them in its result
    // instead of refusing: both flags become false, zerossl becomes letsencrypt and the DNS
    // provider is dropped.
    p.issuance_path = "builtin_ca";
    p.staging = true;
    p.ari_enabled = true;
    p.provider_id = "zerossl";
    p.dns_provider_id = "prod";
    const auto v = settings::validated_profile_input(p);
    EXPECT_FALSE(v.staging);
    EXPECT_FALSE(v.ari_enabled);
    EXPECT_EQ(v.provider_id, "letsencrypt");
    EXPECT_EQ(v.dns_provider_id, std::nullopt);

    // In the delegated lane the DNS provider id is kept but trimmed and lowercased. A blank one
    // becomes nullopt, not an empty id that a later lookup would have to handle.
    p = valid();
    p.dns_provider_id = "  Prod_DNS ";
    EXPECT_EQ(settings::validated_profile_input(p).dns_provider_id, "prod_dns");
    p.dns_provider_id = "   ";
    EXPECT_EQ(settings::validated_profile_input(p).dns_provider_id, std::nullopt);
}

class ProfileSettings : public SettingsTest {};

TEST_F(ProfileSettings, ProviderRules) {
    // The "known dns" row needs this entry. It is stored in lowercase because validation turns "
    // PROD_dns" into prod_dns before the lookup.
    dns_providers::store::upsert(
        *pool_, "prod_dns", "Prod", "cloudflare",
        dns_providers::encrypt_provider_config(state_->ca_passphrase,
                                               {{"api_token", "t"}, {"zone_id", "z"}}));
    // The first row shows that the chain is judged at this stage: validated_profile_input lets
    // "ISRG Root X3" through, and require_provider_rules refuses it even for letsencrypt.
    const std::vector<Case> cases = {
        {"chain", [](auto& p) { p.preferred_chain = "ISRG Root X3"; }, "Invalid Preferred chain"},
        {"known dns", [](auto& p) { p.dns_provider_id = " PROD_dns"; }, ""},
        {"unknown dns", [](auto& p) { p.dns_provider_id = "other"; },
         "Unknown DNS provider 'other'"},
        {"builtin skips lookups",
         [](auto& p) {
             // Validation has already put letsencrypt in place of "nobody" for this lane, so the
             // unknown name does not reach the provider rules. The next row keeps the delegated
             // lane and is refused.
             p.issuance_path = "builtin_ca";
             p.provider_id = "nobody";
         },
         ""},
        {"unknown provider", [](auto& p) { p.provider_id = "nobody"; },
         "Unknown certificate provider"},
        {"no staging",
         [](auto& p) {
             p.provider_id = "zerossl";
             p.staging = true;
         },
         "ZeroSSL has no staging environment - use Let's Encrypt for staging validation"},
        {"http01 elsewhere",
         [](auto& p) {
             p.provider_id = "google";
             p.issuance_path = "http01";
         },
         "HTTP-01 currently supports Let's Encrypt only (Vesko-side issuance is phase 2) - "
         "choose a DNS-01 validation method for this provider"},
        {"X2 elsewhere",
         [](auto& p) {
             // The same chain is accepted two lines down for letsencrypt, so the allowed chains
             // depend on the provider.
             p.provider_id = "google";
             p.preferred_chain = "ISRG Root X2";
         },
         "Invalid Preferred chain"},
        {"X2 at LE", [](auto& p) { p.preferred_chain = "ISRG Root X2"; }, ""},
        {"key family",
         [](auto& p) {
             // This row and the next use the same ecdsa_p256 key and differ only in provider,
             // which shows that the refusal comes from the provider's key family and not from the
             // key type itself.
             p.provider_id = "sslcom-rsa";
             p.key_type = "ecdsa_p256";
         },
         "SSL.com (RSA) issues rsa keys only - change the key type or pick its sibling provider"},
        {"key family fits",
         [](auto& p) {
             p.provider_id = "sslcom-ecc";
             p.key_type = "ecdsa_p256";
         },
         ""},
    };
    for (const auto& c : cases) {
        auto p = valid();
        c.edit(p);
        // Validation runs outside refusal_of, so a throw here fails the test instead of passing
        // for a provider refusal. The rules must get its normalised result, not the raw input.
        const auto v = settings::validated_profile_input(p);
        EXPECT_EQ(refusal_of([&] { settings::require_provider_rules(*pool_, v); }),
                  (c.message.empty() ? Refusal{} : Refusal{400, c.message}))
            << c.what;
    }
}

TEST_F(ProfileSettings, CreateUpdateDeleteAndReadBack) {
    auto p = valid();
    p.deploy_window = window({"mon", "tue"}, "01:00", "03:30");
    // The create function is called directly, not through run(), because its answer is needed.
    // Wrapping it in refusal_of makes an unexpected throw show up as a readable mismatch below.
    auto r = refusal_of([&] {
        const auto answer = settings::create_renewal_profile(caller(), sa::CreateRenewalProfile{p},
                                                             "settings_renewal_profile_created");
        EXPECT_EQ(answer.status, 200);
        const auto body = nlohmann::json::parse(answer.body);
        EXPECT_EQ(body["status"], "ok");
        EXPECT_TRUE(core::parse_uuid(body["id"].get<std::string>()));
    });
    EXPECT_EQ(r, Refusal{});
    // The event type is the string passed to the call above, and the actor is built from the "op"
    // user in ctx_. The new id is in the answer, but target_id stays null in the audit row.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type ="
                    " 'settings_renewal_profile_created' AND actor = 'user:op' AND detail IS NULL"
                    " AND target_id IS NULL"),
              1);
    // The same name again: the store refuses it as an internal failure.
    EXPECT_EQ(refusal_of([&] {
                  settings::create_renewal_profile(caller(), sa::CreateRenewalProfile{p}, "x");
              }),
              (Refusal{500, "create renewal profile"}));
    // The refused duplicate left no second row, which also lets the next query read the id without
    // a WHERE clause.
    EXPECT_EQ(count("SELECT count(*) FROM renewal_profiles"), 1);
    const auto id = value("SELECT id::text FROM renewal_profiles");

    // The id is valid here, so the refusal shows that an update applies the same input rules as a
    // create.
    auto bad = p;
    bad.renewal_window_pct = 9;
    EXPECT_EQ(refusal(sa::UpdateRenewalProfile{id, bad}),
              (Refusal{400, "Renewal window percentage must be between 10 and 90"}));
    // A malformed id gives 400, while a well-formed one that matches no row gives 404, as the
    // fresh UUID below shows.
    EXPECT_EQ(refusal(sa::UpdateRenewalProfile{"abc", p}),
              (Refusal{400, "Invalid renewal profile id"}));
    EXPECT_EQ(refusal(sa::UpdateRenewalProfile{core::new_uuid_v4(), p}),
              (Refusal{404, "Renewal profile not found"}));
    p.name = "Web 2";
    run(sa::UpdateRenewalProfile{id, p});

    // The result is dereferenced unchecked, so the row must still exist under its old id after the
    // rename.
    const auto row = *db::renewal_profiles::get(*pool_, core::ProfileId::stored(id));
    const auto shown = settings::profile_from_row(row, {});
    EXPECT_EQ(shown.id, id);
    EXPECT_EQ(shown.fields.name, "Web 2");
    // ASSERT, not EXPECT, because the next line dereferences the window.
    ASSERT_TRUE(shown.fields.deploy_window);
    EXPECT_EQ(shown.fields.deploy_window->days, (std::vector<std::string>{"mon", "tue"}));
    EXPECT_TRUE(shown.endpoints.empty());

    // Only this in-memory copy is damaged; the database row stays as it is. A JSON null is
    // refused, not read as a profile without a window.
    auto odd = row;
    odd.deploy_window = nlohmann::json(nullptr);
    EXPECT_EQ(refusal_of([&] { settings::profile_from_row(odd, {}); }),
              (Refusal{400, "Stored deploy window is invalid"}));
    // This object has days and a start but no end, and a partly filled window is refused like a
    // null one.
    odd.deploy_window = nlohmann::json{{"days", {"mon"}}, {"start", "01:00"}};
    EXPECT_EQ(refusal_of([&] { settings::profile_from_row(odd, {}); }),
              (Refusal{400, "Stored deploy window is invalid"}));

    EXPECT_EQ(refusal(sa::DeleteRenewalProfile{"abc"}),
              (Refusal{400, "Invalid renewal profile id"}));
    // The first delete removes the row; repeating it with the same id gives 404 instead of
    // succeeding quietly.
    run(sa::DeleteRenewalProfile{id});
    EXPECT_EQ(count("SELECT count(*) FROM renewal_profiles"), 0);
    EXPECT_EQ(refusal(sa::DeleteRenewalProfile{id}), (Refusal{404, "Renewal profile not found"}));
}

}  // namespace
