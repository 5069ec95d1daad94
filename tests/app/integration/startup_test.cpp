// Start-up of the real binary: listeners, configuration refusals, migrations.
#include <gtest/gtest.h>

#include <chrono>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using testsupport::base_env;
using testsupport::http_get;
using testsupport::OstrelProcess;
using testsupport::run_ostrel;

namespace {

std::string url(const std::map<std::string, std::string>& env, const char* port_var,
                const char* path, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + env.at(port_var) + path;
}

}  // namespace

TEST(Startup, HealthAnswersOnAllThreeListeners) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto env = base_env(db.url());
    OstrelProcess p({}, env);
    ASSERT_TRUE(p.wait_http(url(env, "KORVANE_VESKO_REST_PORT", "/health"), 30s)) << p.output();
    auto rest = http_get(url(env, "KORVANE_VESKO_REST_PORT", "/health"));
    EXPECT_EQ(rest.status, 200) << rest.error;
    EXPECT_EQ(rest.body, "ok");
    // Enrollment is always TLS, with a certificate from the built-in CA.
    testsupport::HttpOptions trust_ca;
    trust_ca.ca_file = env.at("KORVANE_CA_DIR") + "/root_cert.pem";
    auto enroll =
        http_get("https://localhost:" + env.at("KORVANE_ENROLL_PORT") + "/health", trust_ca);
    EXPECT_EQ(enroll.status, 200) << enroll.error;
    EXPECT_EQ(http_get(url(env, "KORVANE_ENROLL_PORT", "/health")).status, 0);
    // The UI router does not mount /health itself; it answers, though.
    auto ui = http_get(url(env, "KORVANE_UI_PORT", "/api/nothing-here"));
    EXPECT_NE(ui.status, 0) << ui.error;
    EXPECT_NE(p.output().find("http request"), std::string::npos) << p.output();
}

TEST(Startup, ConfigurationRefusalsExitOneWithTheirTexts) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    struct Case {
        const char* name;
        std::map<std::string, std::string> extra;
        const char* expected;
    };
    const Case cases[] = {
        {"bogus client auth",
         {{"KORVANE_TLS_CLIENT_AUTH", "bogus"}},
         "Invalid KORVANE_TLS_CLIENT_AUTH value - must be 'none', 'optional', or 'required'"},
        {"empty client auth",
         {{"KORVANE_TLS_CLIENT_AUTH", ""}},
         "Invalid KORVANE_TLS_CLIENT_AUTH value - must be 'none', 'optional', or 'required'"},
        {"required without CA",
         {{"KORVANE_TLS_CLIENT_AUTH", "required"}},
         "KORVANE_TLS_CA_CERT is required when KORVANE_TLS_CLIENT_AUTH is 'optional' or "
         "'required'"},
        {"ca url without scheme",
         {{"KORVANE_CA_URL", "ca.example.com"}},
         "--ca-url must start with http:// or https:// (got ca.example.com"},
    };
    for (const auto& c : cases) {
        auto env = base_env(db.url());
        for (const auto& [k, v] : c.extra) env[k] = v;
        auto r = run_ostrel({}, env, 30s);
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.name << "\n" << r.out;
    }
}

TEST(Startup, CommandLineErrorsExitTwo) {
    auto r = run_ostrel({"--no-such-option"}, {}, 10s);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    auto help = run_ostrel({"--help"}, {}, 10s);
    EXPECT_EQ(help.exit_code, 0) << help.out;
    EXPECT_NE(help.out.find("--ca-dir"), std::string::npos);
}

TEST(Startup, UnreachableDatabaseEndsWithTheErrorChainAndNoPassword) {
    auto env = base_env("postgresql://ostrel:s3cret-pw@127.0.0.1:1/ostrel?connect_timeout=2");
    auto r = run_ostrel({}, env, 30s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Error: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos) << r.out;
}

TEST(Startup, WaitDbReturnsOnceTheDatabaseAnswers) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto ok = run_ostrel({"wait-db", "--timeout-secs", "10"}, {{"DATABASE_URL", db.url()}}, 30s);
    EXPECT_EQ(ok.exit_code, 0) << ok.out;
    auto down = run_ostrel(
        {"wait-db", "--timeout-secs", "1"},
        {{"DATABASE_URL", "postgresql://postgres@127.0.0.1:1/x?connect_timeout=1"}}, 30s);
    EXPECT_EQ(down.exit_code, 1) << down.out;
}

TEST(Startup, SecondStartAppliesNoMigration) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    for (int i = 0; i < 2; ++i) {
        auto env = base_env(db.url());
        OstrelProcess p({}, env);
        ASSERT_TRUE(p.wait_http(url(env, "KORVANE_VESKO_REST_PORT", "/health"), 30s)) << p.output();
        auto out = p.output();
        // The template is already migrated, so no start ever applies anything.
        EXPECT_EQ(out.find("applied migration"), std::string::npos) << out;
    }
}
