#include "db/settings/settings.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/database.hpp"

namespace {

using db::settings::VeskoNatsUrl;
using Kind = VeskoNatsUrl::Kind;

using testsupport::ScopedEnv;

TEST(Settings, UpsertThenGet) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    EXPECT_EQ(db::settings::get_setting(pool, "vesko_rest_url"), std::nullopt);
    db::settings::upsert_setting(pool, "vesko_rest_url", "https://a.example:8443");
    EXPECT_EQ(db::settings::get_setting(pool, "vesko_rest_url"), "https://a.example:8443");
    db::settings::upsert_setting(pool, "vesko_rest_url", "");
    EXPECT_EQ(db::settings::get_setting(pool, "vesko_rest_url"), "");
    auto updated = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT count(*), min(updated_at) FROM ostrel_settings")[0];
    });
    EXPECT_EQ(updated[0].as<int>(), 1);
    // Canonical: six fraction digits and "+00:00".
    EXPECT_EQ(updated[1].as<std::string>().size(), 32u) << updated[1].as<std::string>();
    EXPECT_EQ(updated[1].as<std::string>().substr(26), "+00:00");
}

TEST(Settings, GetSettingFailureCarriesContext) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    pool.autocommit([](pqxx::nontransaction& tx) { tx.exec("DROP TABLE ostrel_settings"); });
    try {
        db::settings::get_setting(pool, "k");
        FAIL() << "expected an error";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "get_setting");
    }
    // The resolvers treat the failing read as "not set".
    ScopedEnv rest("KORVANE_VESKO_REST_URL", nullptr);
    EXPECT_EQ(db::settings::resolve_vesko_rest_url(pool, 7443).url, "https://<ostrel-host>:7443");
}

TEST(Settings, NatsUrlHostAndLoopback) {
    struct Case {
        const char* url;
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"nats://Broker.Example:4222", "broker.example", false},
        {"tls://user:pw@nats.example:4222/x", "nats.example", false},
        {"nats://a@b@Host.Example", "host.example", false},
        {"nats://[::1]:4222", "::1", true},
        {"nats://[2001:DB8::1]:4222", "2001:db8::1", false},
        {"localhost:4222", "localhost", true},
        {"nats://127.0.0.53:4222", "127.0.0.53", true},
        {"nats://0.0.0.0", "0.0.0.0", true},
        {"nats://box.localhost:4222", "box.localhost", true},
        {"nats://localhost.example", "localhost.example", false},
        {"nats://128.0.0.1", "128.0.0.1", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(db::settings::nats_url_host(c.url), c.host);
        EXPECT_EQ(db::settings::nats_url_is_loopback(c.url), c.loopback);
    }
}

TEST(Settings, DeriveVeskoNatsUrl) {
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        std::vector<std::string> hosts;
        std::optional<std::string> own;
        Kind kind;
        std::optional<std::string> url;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"explicit setting wins, trimmed",
         " nats://veskos.example:4222 ",
         {"adv.example"},
         "nats://127.0.0.1:4222",
         Kind::explicit_setting,
         "nats://veskos.example:4222",
         "Settings → Vesko NATS URL"},
        {"derived from own URL's scheme and port",
         std::nullopt,
         {" ", "localhost", " adv.example "},
         " tls://127.0.0.1:4443 ",
         Kind::derived,
         "tls://adv.example:4443",
         "derived: advertised host adv.example with the scheme and port of tls://127.0.0.1:4443"},
        {"loopback setting is the base when there is no own URL",
         "nats://localhost:5222",
         {"adv.example"},
         std::nullopt,
         Kind::derived,
         "nats://adv.example:5222",
         "derived: advertised host adv.example with the scheme and port of nats://localhost:5222"},
        {"base without scheme or port",
         std::nullopt,
         {"adv.example"},
         "127.0.0.1",
         Kind::derived,
         "nats://adv.example",
         "derived: advertised host adv.example with the scheme and port of 127.0.0.1"},
        {"non-numeric port is not carried",
         std::nullopt,
         {"adv.example"},
         "nats://127.0.0.1:abc",
         Kind::derived,
         "nats://adv.example",
         "derived: advertised host adv.example with the scheme and port of nats://127.0.0.1:abc"},
        {"loopback advertised hosts do not qualify",
         std::nullopt,
         {"127.0.0.1", "::1", "[::1]", "a.localhost"},
         "nats://127.0.0.1:4222",
         Kind::not_configured,
         std::nullopt,
         "not configured - set this before installing a Vesko"},
        {"no base",
         "  ",
         {"adv.example"},
         std::nullopt,
         Kind::not_configured,
         std::nullopt,
         "not configured - set this before installing a Vesko"},
        // These go into a command pasted into a root shell.
        {"a setting with a shell character counts as unset",
         "nats://veskos.example:4222;touch /tmp/x",
         {"adv.example"},
         "nats://127.0.0.1:4222",
         Kind::derived,
         "nats://adv.example:4222",
         "derived: advertised host adv.example with the scheme and port of nats://127.0.0.1:4222"},
        {"an own URL with a shell character is no base",
         std::nullopt,
         {"adv.example"},
         "nats://127.0.0.1:4222$(id)",
         Kind::not_configured,
         std::nullopt,
         "not configured - set this before installing a Vesko"},
        {"advertised entries that are no host name or address are skipped",
         std::nullopt,
         {"adv.example;reboot", "*.example", "a b.example", "-x.example", "203.0.113.7"},
         "nats://127.0.0.1:4222",
         Kind::derived,
         "nats://203.0.113.7:4222",
         "derived: advertised host 203.0.113.7 with the scheme and port of nats://127.0.0.1:4222"},
        {"a bracketed IPv6 address is a host",
         std::nullopt,
         {"[2001:db8::7]"},
         "tls://127.0.0.1:4443",
         Kind::derived,
         "tls://[2001:db8::7]:4443",
         "derived: advertised host [2001:db8::7] with the scheme and port of tls://127.0.0.1:4443"},
        {"URL characters of user information, IPv6 and percent forms are kept",
         "tls://user%40x:p~w@[2001:db8::9]:4222/a_b-c.d,e",
         {},
         std::nullopt,
         Kind::explicit_setting,
         "tls://user%40x:p~w@[2001:db8::9]:4222/a_b-c.d,e",
         "Settings → Vesko NATS URL"},
        {"loopback setting with no host to stand in keeps its URL",
         "nats://127.0.0.1:4222",
         {},
         std::nullopt,
         Kind::not_configured,
         "nats://127.0.0.1:4222",
         "not configured - set this before installing a Vesko"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = db::settings::derive_vesko_nats_url(c.setting, c.hosts, c.own);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.url, c.url);
        EXPECT_EQ(v.source_label(), c.label);
        EXPECT_EQ(v.note().has_value(), c.kind == Kind::derived);
    }
}

TEST(Settings, ResolveFromEnvironmentAndStore) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    ScopedEnv adv("KORVANE_NATS_ADVERTISED_HOST", nullptr);
    ScopedEnv own("KORVANE_VESKO_NATS_URL", nullptr);
    ScopedEnv rest("KORVANE_VESKO_REST_URL", nullptr);
    using Source = db::settings::AdvertisedHostsSource;

    // Nothing configured anywhere.
    auto hosts = db::settings::resolve_advertised_hosts_with_source(pool);
    EXPECT_EQ(hosts.source, Source::none);
    EXPECT_TRUE(hosts.hosts.empty());
    EXPECT_EQ(db::settings::resolve_ostrel_nats_url(), std::nullopt);
    EXPECT_EQ(db::settings::resolve_vesko_nats_url(pool).kind, Kind::not_configured);
    // The placeholder carries the enrollment listener's configured port.
    auto rest_url = db::settings::resolve_vesko_rest_url(pool, 41235);
    EXPECT_EQ(rest_url.url, "https://<ostrel-host>:41235");
    EXPECT_EQ(rest_url.source, db::settings::VeskoRestUrl::Source::placeholder);
    EXPECT_EQ(rest_url.refused_value, std::nullopt);
    // Where no URL is saved, the first advertised host that is no loopback.
    {
        ScopedEnv env_hosts("KORVANE_NATS_ADVERTISED_HOST", "localhost,127.0.0.1,ostrel.lan,b.lan");
        rest_url = db::settings::resolve_vesko_rest_url(pool, 41235);
        EXPECT_EQ(rest_url.url, "https://ostrel.lan:41235");
        EXPECT_EQ(rest_url.source, db::settings::VeskoRestUrl::Source::advertised_host);
    }

    // The store.
    db::settings::upsert_setting(pool, "advertised_hosts", " a.example, ,B.example ");
    db::settings::upsert_setting(pool, "vesko_rest_url", "https://store.example:8443");
    hosts = db::settings::resolve_advertised_hosts_with_source(pool);
    EXPECT_EQ(hosts.source, Source::database);
    EXPECT_EQ(hosts.hosts, (std::vector<std::string>{"a.example", "B.example"}));
    EXPECT_EQ(db::settings::resolve_vesko_rest_url(pool, 7443).url, "https://store.example:8443");

    {
        ScopedEnv own_set("KORVANE_VESKO_NATS_URL", "  nats://127.0.0.1:4222\t");
        EXPECT_EQ(db::settings::resolve_ostrel_nats_url(), "nats://127.0.0.1:4222");
        auto v = db::settings::resolve_vesko_nats_url(pool);
        EXPECT_EQ(v.kind, Kind::derived);
        EXPECT_EQ(v.url, "nats://a.example:4222");
    }

    // The environment overrides the store; a blank variable does not.
    {
        ScopedEnv blank("KORVANE_NATS_ADVERTISED_HOST", " , ");
        EXPECT_EQ(db::settings::resolve_advertised_hosts_with_source(pool).source,
                  Source::database);
    }
    {
        ScopedEnv env_hosts("KORVANE_NATS_ADVERTISED_HOST", "env.example");
        ScopedEnv env_rest("KORVANE_VESKO_REST_URL", "https://env.example:8443");
        hosts = db::settings::resolve_advertised_hosts_with_source(pool);
        EXPECT_EQ(hosts.source, Source::environment);
        EXPECT_EQ(hosts.hosts, std::vector<std::string>{"env.example"});
        EXPECT_EQ(db::settings::resolve_vesko_rest_url(pool, 7443).url, "https://env.example:8443");
    }
    {
        ScopedEnv empty_rest("KORVANE_VESKO_REST_URL", "");
        EXPECT_EQ(db::settings::resolve_vesko_rest_url(pool, 7443).url, "https://store.example:8443");
    }
    // A REST URL with a character a shell would act on counts as unset.
    {
        ScopedEnv env_rest("KORVANE_VESKO_REST_URL", "https://env.example:8443`id`");
        auto r = db::settings::resolve_vesko_rest_url(pool, 7443);
        EXPECT_EQ(r.url, "https://store.example:8443");
        EXPECT_EQ(r.source, db::settings::VeskoRestUrl::Source::setting);
        // What was passed over is reported with the reason.
        EXPECT_EQ(r.refused_value, "https://env.example:8443`id`");
        ASSERT_TRUE(r.refused_reason);
        EXPECT_EQ(r.refused_reason->rfind("KORVANE_VESKO_REST_URL is not used: it holds a "
                                          "character other than",
                                          0),
                  0u)
            << *r.refused_reason;
        db::settings::upsert_setting(pool, "vesko_rest_url", "https://store.example:8443; id");
        r = db::settings::resolve_vesko_rest_url(pool, 7443);
        // The advertised hosts of the store stand in.
        EXPECT_EQ(r.url, "https://a.example:7443");
        EXPECT_EQ(r.refused_value, "https://env.example:8443`id`");
        db::settings::upsert_setting(pool, "vesko_rest_url", "https://store.example:8443");
    }
    for (const char* bad : {"", "   ", "nats://h\xff\xfe:4222"}) {
        ScopedEnv own_bad("KORVANE_VESKO_NATS_URL", bad);
        EXPECT_EQ(db::settings::resolve_ostrel_nats_url(), std::nullopt);
    }
}

}  // namespace
