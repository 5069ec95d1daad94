// Vesko connection URLs, advertised hosts and the notification hook: what
// each kind stores and refuses; and the Settings page's sources and
// fall-backs on a fresh installation.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "dto/text.hpp"
#include "api/ui/settings/page.hpp"
#include "db/settings/settings.hpp"
#include "api/ui/settings/fixture.hpp"
#include "support/scoped_env.hpp"

using namespace settingstest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class UrlSettings : public SettingsTest {
  protected:
    std::string setting(const std::string& key) {
        return db::settings::get_setting(*pool_, key).value_or("<none>");
    }
};

TEST_F(UrlSettings, TheThreeUrls) {
    const std::string loopback_tail =
        " is a loopback, which only the Ostrel box itself resolves. Set the name or address other "
        "machines dial the Ostrel's NATS server on (the Ostrel's own dial address stays in "
        "KORVANE_VESKO_NATS_URL).";
    struct Case {
        std::string url;
        std::string message;  // empty: stored trimmed
    };
    for (const auto& c : std::vector<Case>{
             {"   ", "Vesko NATS URL must be an absolute URL"},
             {"nats.example.com:4222", "Vesko NATS URL must be an absolute URL"},
             {"nats://localhost:4222",
              "Vesko NATS URL must be an address Veskos can reach: localhost" + loopback_tail},
             {"nats://127.1.2.3:4222",
              "Vesko NATS URL must be an address Veskos can reach: 127.1.2.3" + loopback_tail},
             {"tls://0.0.0.0:4222",
              "Vesko NATS URL must be an address Veskos can reach: 0.0.0.0" + loopback_tail},
             {"nats://[::1]:4222",
              "Vesko NATS URL must be an address Veskos can reach: ::1" + loopback_tail},
             {"nats://Box.LOCALHOST:4222",
              "Vesko NATS URL must be an address Veskos can reach: box.localhost" + loopback_tail},
             {" nats://nats.example.com:4222 ", ""},
         }) {
        EXPECT_EQ(refusal(sa::SaveVeskoNatsUrl{c.url}),
                  (c.message.empty() ? Refusal{} : Refusal{400, c.message}))
            << c.url;
    }
    EXPECT_EQ(setting("vesko_nats_url"), "nats://nats.example.com:4222");
    // A loopback is fine for the REST and monitoring URLs.
    run(sa::SaveVeskoRestUrl{" https://127.0.0.1:8443 "});
    run(sa::SaveVeskoNatsMonitorUrl{"http://localhost:8222"});
    EXPECT_EQ(setting("vesko_rest_url"), "https://127.0.0.1:8443");
    EXPECT_EQ(setting("vesko_nats_monitor_url"), "http://localhost:8222");
    // Characters a shell acts on never reach an install command.
    for (const char* url : {"x", "https://x.example.com/;reboot", "https://x.example.com/$(id)",
                            "https://x.example.com/ a", "https://x.example.com/`id`"})
        EXPECT_EQ(refusal(sa::SaveVeskoRestUrl{url}),
                  (Refusal{400, "Vesko REST URL must be an absolute URL"}))
            << url;
    EXPECT_EQ(refusal(sa::SaveVeskoNatsUrl{"nats://n.example.com:4222&&reboot"}),
              (Refusal{400, "Vesko NATS URL must be an absolute URL"}));
    EXPECT_EQ(setting("vesko_rest_url"), "https://127.0.0.1:8443");
    EXPECT_EQ(refusal(sa::SaveVeskoNatsMonitorUrl{""}),
              (Refusal{400, "Vesko NATS monitor URL must be an absolute URL"}));
    // The monitor is polled every minute: never a metadata service or nobody.
    for (const auto& [url, why] : std::vector<std::pair<std::string, std::string>>{
             {"http://169.254.169.254/latest/meta-data", "a link-local address (169.254.169.254)"},
             {"http://[fe80::a:b]:8222", "a link-local address ([fe80::a:b])"},
             {"http://0.0.0.0:8222", "the unspecified address (0.0.0.0)"},
             {"http://[ff02::1]:8222", "a multicast address ([ff02::1])"},
             {"http://224.0.0.1:8222", "a multicast address (224.0.0.1)"},
             {"http://255.255.255.255:8222", "the broadcast address (255.255.255.255)"},
             // IPv6 forms that carry a refused IPv4 address.
             {"http://[::169.254.169.254]:8222", "a link-local address ([::169.254.169.254])"},
             {"http://[64:ff9b::a9fe:a9fe]:8222", "a link-local address ([64:ff9b::a9fe:a9fe])"},
             {"http://[64:ff9b::ffff:ffff]:8222", "the broadcast address ([64:ff9b::ffff:ffff])"}})
        EXPECT_EQ(refusal(sa::SaveVeskoNatsMonitorUrl{url}),
                  (Refusal{400, "Vesko NATS monitor URL names " + why}))
            << url;
    EXPECT_EQ(setting("vesko_nats_monitor_url"), "http://localhost:8222");
}

TEST_F(UrlSettings, AdvertisedHostsAndTheHook) {
    EXPECT_EQ(refusal(sa::SaveAdvertisedHosts{{" ", ""}}),
              (Refusal{400, "advertised hosts parses to no usable hostnames"}));
    EXPECT_EQ(setting("advertised_hosts"), "<none>");
    run(sa::SaveAdvertisedHosts{{" ", " Ostrel.example.com ", "b.example.com", "b.example.com"}});
    EXPECT_EQ(setting("advertised_hosts"), "Ostrel.example.com,b.example.com,b.example.com");
    // The first entry that is neither a host name nor an address decides;
    // nothing is stored.
    for (const auto& [hosts, bad] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"ok.example.com", " bad;host "}, "bad;host"},
             {{"*.example.com"}, "*.example.com"},
             {{"a..b", "$(id)"}, "a..b"},
             {{"host.example.com:4222"}, "host.example.com:4222"}})
        EXPECT_EQ(refusal(sa::SaveAdvertisedHosts{hosts}),
                  (Refusal{400, "\"" + bad +
                                    "\" is not a valid hostname - letters, digits, hyphens and "
                                    "dots only, no port or path"}))
            << bad;
    EXPECT_EQ(setting("advertised_hosts"), "Ostrel.example.com,b.example.com,b.example.com");
    run(sa::SaveAdvertisedHosts{{"10.0.0.7", "fd00::7", "nats"}});
    EXPECT_EQ(setting("advertised_hosts"), "10.0.0.7,fd00::7,nats");
    run(sa::SaveAdvertisedHosts{{}});
    EXPECT_EQ(setting("advertised_hosts"), "");

    EXPECT_EQ(refusal(sa::SaveNotificationHook{"https://hooks.example.com/x", "warning"}),
              (Refusal{400, "The notification hook is a local command, not a URL"}));
    EXPECT_EQ(
        refusal(sa::SaveNotificationHook{"/bin/notify", "critical"}),
        (Refusal{400, "Notification severity must be one of: info, success, warning, error"}));
    EXPECT_EQ(setting("notification_hook"), "<none>");
    // The hook names a program of the hooks folder, not a path.
    for (const char* path : {"/usr/local/bin/notify", "../notify", "bin/notify --x", "."}) {
        const auto r = refusal(sa::SaveNotificationHook{path, "warning"});
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_THAT(r.message, ::testing::StartsWith(
                                   "The notification hook names a program in the hooks folder ("))
            << path;
    }
    EXPECT_EQ(setting("notification_hook"), "<none>");
    run(sa::SaveNotificationHook{" notify --quiet ", "Warning "});
    EXPECT_EQ(setting("notification_hook"), "notify --quiet");
    EXPECT_EQ(setting("notification_min_severity"), "warning");
    run(sa::SaveNotificationHook{std::nullopt, std::nullopt});
    EXPECT_EQ(setting("notification_hook"), "");
    EXPECT_EQ(setting("notification_min_severity"), "warning");
}

TEST_F(UrlSettings, AFreshPageShowsTheFallBacks) {
    testsupport::ScopedEnv rest("KORVANE_VESKO_REST_URL", "");
    testsupport::ScopedEnv monitor("KORVANE_VESKO_NATS_MONITOR_URL", "");
    testsupport::ScopedEnv own("KORVANE_VESKO_NATS_URL", nullptr);
    testsupport::ScopedEnv hosts("KORVANE_NATS_ADVERTISED_HOST", nullptr);
    auto page = api::ui::settings::read_settings_page(*state_, ctx_);
    EXPECT_EQ(page.vesko_rest_url, "https://<ostrel-host>:7443");
    EXPECT_EQ(page.vesko_rest_url_refused, std::nullopt);
    EXPECT_EQ(page.vesko_nats_url, std::nullopt);
    EXPECT_EQ(page.vesko_nats_url_effective, std::nullopt);
    EXPECT_EQ(page.vesko_nats_url_effective_source,
              "not configured - set this before installing a Vesko");
    EXPECT_EQ(page.vesko_nats_monitor_url, std::nullopt);
    EXPECT_TRUE(page.advertised_hosts.empty());
    EXPECT_EQ(page.advertised_hosts_source, "not configured");
    EXPECT_FALSE(page.notification_hook_configured);
    EXPECT_EQ(page.notification_min_severity, "warning");
    EXPECT_FALSE(page.dns_configured);
    EXPECT_EQ(page.ca_subject, "unknown");
    EXPECT_TRUE(page.can_delete_acme_accounts);
    EXPECT_FALSE(page.backup_configured);

    // Stored values, an environment override read per request, a cleared
    // hook, an account with a capital-S environment and an unknown provider.
    db::settings::upsert_setting(*pool_, "vesko_rest_url", "https://stored.example.com:7443");
    db::settings::upsert_setting(*pool_, "notification_hook", "   ");
    db::settings::upsert_setting(*pool_, "notification_min_severity", " Success ");
    db::settings::upsert_setting(*pool_, "advertised_hosts", "nats.example.com");
    testsupport::ScopedEnv own_url("KORVANE_VESKO_NATS_URL", "nats://user:hunter2@127.0.0.1:4222");
    exec(
        "INSERT INTO acme_providers (id, display_name, directory_url, caa_issuer_domain,"
        " created_at, updated_at) VALUES ('gone', 'Gone', 'https://g', 'g', canonical_now(),"
        " canonical_now())");
    exec(
        "INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, updated_at,"
        " provider_id, environment) VALUES ('a1', '\\x00', 'ops@example.com', 't',"
        " canonical_now(), canonical_now(), 'gone', 'staging')");
    exec(
        "INSERT INTO renewal_profiles (id, name, email, staging, provider_id, created_at,"
        " updated_at) VALUES (gen_random_uuid(), 'Staged', 'ops@example.com', true, 'gone',"
        " canonical_now(), canonical_now())");
    page = api::ui::settings::read_settings_page(*state_, ctx_);
    EXPECT_EQ(page.vesko_rest_url, "https://stored.example.com:7443");
    EXPECT_FALSE(page.notification_hook_configured);
    EXPECT_EQ(page.notification_min_severity, "success");
    EXPECT_EQ(page.vesko_nats_url_effective, "nats://nats.example.com:4222");
    // The Ostrel's own URL names its credentials; the label never shows them.
    EXPECT_THAT(page.vesko_nats_url_effective_source, HasSubstr("derived: advertised host"));
    EXPECT_THAT(page.vesko_nats_url_effective_source, Not(HasSubstr("hunter2")));
    ASSERT_EQ(page.acme_accounts.size(), 1u);
    EXPECT_EQ(page.acme_accounts[0].provider_name, "Gone");
    EXPECT_EQ(page.acme_accounts[0].profile_names, std::vector<std::string>{"Staged"});
    {
        testsupport::ScopedEnv env_rest("KORVANE_VESKO_REST_URL", "https://env.example.com");
        EXPECT_EQ(api::ui::settings::read_settings_page(*state_, ctx_).vesko_rest_url,
                  "https://env.example.com");
    }
    // A variable the install commands pass over is shown as refused, and the
    // page shows what they use instead.
    {
        testsupport::ScopedEnv env_rest("KORVANE_VESKO_REST_URL", "https://<ostrel-host>:7443");
        const auto shown = api::ui::settings::read_settings_page(*state_, ctx_);
        EXPECT_EQ(shown.vesko_rest_url, "https://stored.example.com:7443");
        EXPECT_EQ(shown.vesko_rest_url_refused, "https://<ostrel-host>:7443");
        ASSERT_TRUE(shown.vesko_rest_url_refused_reason);
        EXPECT_THAT(*shown.vesko_rest_url_refused_reason,
                    HasSubstr("KORVANE_VESKO_REST_URL is not used"));
    }
    const auto json = api::ui::dto::to_text(page);
    EXPECT_THAT(json, Not(HasSubstr("hunter2")));
    EXPECT_THAT(json, Not(HasSubstr(state_->ca_passphrase)));
}

}  // namespace
