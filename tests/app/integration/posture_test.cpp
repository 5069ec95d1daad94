// The crypto posture at start-up: recorded in the audit log, and strict mode
// refused plainly where no validated provider exists.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/database.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;

TEST(Posture, EveryStartRecordsThePostureInTheAuditLog) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    auto env = testsupport::base_env(db.url());
    {
        testsupport::OstrelProcess p({}, env);
        ASSERT_TRUE(
            p.wait_http("http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + "/health", 30s))
            << p.output();
    }
    auto rows = db.pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec(
            "SELECT actor, detail FROM audit_log WHERE event_type = 'crypto_posture_started'");
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].as<std::string>(), "system:korvane-ostrel");
    auto detail = nlohmann::json::parse(rows[0][1].as<std::string>());
    EXPECT_EQ(detail.at("mode"), "standard");
    EXPECT_EQ(detail.at("provider_validated"), false);
    EXPECT_EQ(detail.at("components").size(), 7u);
}

TEST(Posture, StrictModeWithoutAFipsProviderRefusesToStart) {
    if (std::ifstream("/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so"))
        GTEST_SKIP() << "this machine has a FIPS provider module";
    auto dir = testsupport::fresh_ca_dir();
    std::string file = dir.substr(0, dir.rfind('/')) + "/installation.toml";
    std::ofstream(file) << "[crypto]\nmode = \"fips\"\n";
    auto r = testsupport::run_ostrel(
        {"--installation", file},
        {{"DATABASE_URL", "postgresql://postgres@127.0.0.1:1/none?connect_timeout=1"}}, 30s);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Error: fips mode is set in " + file), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fips.so is missing"), std::string::npos) << r.out;
    // Refused before any connection is tried.
    EXPECT_EQ(r.out.find("connecting to PostgreSQL"), std::string::npos) << r.out;
}
