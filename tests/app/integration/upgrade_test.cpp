// An upgrade: today's binary starts on a database that only the frozen
// baseline made, applies what came after it and reads the old rows as before.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "auth/password.hpp"
#include "db/base/migrate.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Rows as the build that applied only the baseline wrote them. The baseline
// never changes, so neither does this text.
constexpr const char* kOldUser = R"SQL(
INSERT INTO users (id, username, password_hash, role, created_at)
VALUES ('7d2c1f0e-0b7a-4c55-9d4e-1f6a2b3c4d5e', 'old-admin', $1, 'super_admin',
        '2026-12-20T08:00:00+00:00')
)SQL";
constexpr const char* kOldAgents = R"SQL(
INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn, enrolled_from_ip)
VALUES ('3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'web-old.internal', '2026-12-20T08:01:00+00:00',
        '2026-12-21T09:30:00+00:00', 'active', 'web-old.internal', '192.0.2.7'),
       ('5a1d3c7e-9f20-4b6d-a3e8-7c6b5a4d3e2f', 'db-old.internal', '2026-12-20T08:02:00+00:00',
        '2026-12-21T09:31:00+00:00', 'suspended', 'db-old.internal', NULL);
)SQL";

std::string ui(const std::map<std::string, std::string>& env, const char* path) {
    return "http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + path;
}

}  // namespace

TEST(Upgrade, TodaysBinaryStartsOnTheFrozenBaselinesDatabaseAndReadsItsRows) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = tdb.pool();
    const auto& migrations = db::embedded_migrations();
    const std::string password = "old admin's password";
    const auto hash = auth::Argon2Hasher().hash_password(password);
    // What the earlier build left: the baseline alone in the ledger, and rows.
    pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec("DROP SCHEMA public CASCADE");
        tx.exec("CREATE SCHEMA public");
    });
    pool->with_conn([&](pqxx::connection& c) {
        pqxx::work tx(c);
        tx.exec(
            "CREATE TABLE schema_migrations (name text PRIMARY KEY, checksum text NOT NULL, "
            "applied_at text NOT NULL DEFAULT '')");
        tx.exec(std::string(migrations[0].sql));
        tx.exec_params("INSERT INTO schema_migrations (name, checksum) VALUES ($1, $2)",
                       std::string(migrations[0].name), db::migration_checksum(migrations[0].sql));
        tx.exec_params(kOldUser, hash);
        tx.exec(kOldAgents);
        tx.commit();
    });

    auto env = testsupport::base_env(tdb.url());
    std::unique_ptr<testsupport::OstrelProcess> server;
    ASSERT_TRUE(testsupport::start_ostrel(server, env, [&](testsupport::OstrelProcess& p) {
        return p.wait_http("http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT") + "/health",
                           60s);
    })) << server->output();

    // Every later migration is applied, once, on top of the old ledger.
    const auto ledger = pool->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT count(*) FROM schema_migrations")[0][0].as<std::size_t>();
    });
    EXPECT_EQ(ledger, migrations.size());

    // The old operator signs in with the old password and reads the old fleet.
    testsupport::HttpOptions o;
    o.headers.push_back("Content-Type: application/json");
    const auto login = testsupport::http_request(
        "POST", ui(env, "/api/auth/login"),
        json{{"username", "old-admin"}, {"password", password}}.dump(), o);
    ASSERT_EQ(login.status, 200) << login.body << login.error << server->output();
    const auto set = login.header("set-cookie");
    testsupport::HttpOptions signed_in;
    signed_in.headers.push_back("Cookie: " + set.substr(0, set.find(';')));
    const auto page = testsupport::http_get(ui(env, "/api/ui/veskos"), signed_in);
    ASSERT_EQ(page.status, 200) << page.body;
    const auto veskos = json::parse(page.body);
    EXPECT_EQ(veskos["total"], 2) << page.body;
    EXPECT_EQ(veskos["active"], 1) << page.body;
    std::map<std::string, json> by_name;
    for (const auto& v : veskos["veskos"]) by_name[v["name"].get<std::string>()] = v;
    ASSERT_EQ(by_name.count("web-old.internal"), 1u) << page.body;
    const auto& web = by_name["web-old.internal"];
    EXPECT_EQ(web["id"], "3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c");
    EXPECT_EQ(web["status"], "active");
    EXPECT_EQ(web["enrolled_from_ip"], "192.0.2.7");
    EXPECT_EQ(web["last_seen"].get<std::string>().substr(0, 19), "2026-12-21T09:30:00");
    ASSERT_EQ(by_name.count("db-old.internal"), 1u) << page.body;
    EXPECT_EQ(by_name["db-old.internal"]["status"], "suspended");
}
