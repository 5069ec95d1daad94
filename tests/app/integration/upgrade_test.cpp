// An upgrade: today's binary starts on a database that only the frozen
// baseline made, applies what came after it and reads the old rows as before.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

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

// MCP tokens of that build: minted from the Access page by old-admin and by
// an account deleted since, from the command line, and one whose mint left
// no audit row.
constexpr const char* kOldTokens = R"SQL(
INSERT INTO mcp_tokens (id, token_hash, label, scope, expires_at, created_at) VALUES
  ('a0000000-0000-4000-8000-000000000001', 'h1', 'kept', 'act', '2036-01-01T00:00:00+00:00',
   '2026-12-20T09:00:00+00:00'),
  ('a0000000-0000-4000-8000-000000000002', 'h2', 'orphan', 'act', '2036-01-01T00:00:00+00:00',
   '2026-12-20T09:01:00+00:00'),
  ('a0000000-0000-4000-8000-000000000003', 'h3', 'cli', 'read', '2036-01-01T00:00:00+00:00',
   '2026-12-20T09:02:00+00:00'),
  ('a0000000-0000-4000-8000-000000000004', 'h4', 'unknown', 'read', '2036-01-01T00:00:00+00:00',
   '2026-12-20T09:03:00+00:00');
INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at) VALUES
  ('b1', 'mcp_token_minted', 'user:old-admin', 'a0000000-0000-4000-8000-000000000001', 'm',
   '2026-12-20T09:00:00+00:00'),
  ('b2', 'mcp_token_minted', 'user:gone', 'a0000000-0000-4000-8000-000000000002', 'm',
   '2026-12-20T09:01:00+00:00'),
  ('b3', 'mcp_token_minted', 'cli:mcp-token', 'a0000000-0000-4000-8000-000000000003', 'm',
   '2026-12-20T09:02:00+00:00');
)SQL";

// Columns a later migration rewrites on purpose, left out where every row is
// compared; what they became is checked on its own.
const std::map<std::string, std::set<std::string>> kRewritten = {
    // A revocation on record marks its certificate's row.
    {"ca_certs", {"revoked", "revoked_at", "revoke_reason"}},
    // A closed renewal's pending post-install check retires.
    {"cert_deployments", {"verification_status", "last_error", "updated_at"}},
    // A deleted Vesko's enrollment binding ends.
    {"bindings", {"status", "updated_at"}},
};

// Each row of the table as JSON text, with only the columns `keep` names
// (all when empty).
std::multiset<std::string> rows_of(db::Pool& pool, const std::string& table,
                                   const std::set<std::string>& keep) {
    std::multiset<std::string> out;
    pool.autocommit([&](pqxx::nontransaction& tx) {
        for (const auto& r :
             tx.exec("SELECT to_jsonb(x)::text FROM " + tx.quote_name(table) + " x")) {
            auto row = json::parse(r[0].as<std::string>());
            if (!keep.empty()) {
                json kept = json::object();
                for (const auto& k : keep) kept[k] = row.contains(k) ? row[k] : json("<gone>");
                row = std::move(kept);
            }
            out.insert(row.dump());
        }
    });
    return out;
}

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
    testsupport::make_baseline_only(*pool);
    pool->with_conn([&](pqxx::connection& c) {
        pqxx::work tx(c);
        tx.exec_params(kOldUser, hash);
        tx.exec(kOldAgents);
        tx.exec(kOldTokens);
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

    // Old tokens name their minter from the mint's audit row; the one whose
    // minting account is gone is revoked.
    const auto access = testsupport::http_get(ui(env, "/api/ui/access"), signed_in);
    ASSERT_EQ(access.status, 200) << access.body;
    std::map<std::string, json> tokens;
    const auto listed = json::parse(access.body);
    for (const auto& t : listed["mcp_tokens"]) tokens[t["label"].get<std::string>()] = t;
    ASSERT_EQ(tokens.size(), 4u) << access.body;
    const std::map<std::string, std::pair<json, bool>> want = {{"kept", {"user:old-admin", false}},
                                                               {"orphan", {"user:gone", true}},
                                                               {"cli", {"cli:mcp-token", false}},
                                                               {"unknown", {nullptr, false}}};
    for (const auto& [label, w] : want) {
        EXPECT_EQ(tokens[label]["minted_by"], w.first) << label;
        EXPECT_EQ(tokens[label]["revoked"], w.second) << label;
    }
    EXPECT_EQ(pool->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT minted_by_user_id FROM mcp_tokens WHERE label = 'kept'")[0][0]
            .as<std::string>();
    }),
              "7d2c1f0e-0b7a-4c55-9d4e-1f6a2b3c4d5e");
}

// Today's migrations on a database the baseline's build filled: every table
// it made has rows, and each of those rows is still there afterwards with its
// columns as they were, but for what a migration rewrites on purpose. The
// ledger then holds each migration with its pinned checksum.
TEST(Upgrade, TodaysMigrationsCarryEveryRowOfTheBaselinesTables) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = tdb.pool();
    testsupport::make_baseline_only(*pool);
    testsupport::load_baseline_rows(*pool);
    const auto tables = testsupport::baseline_tables(*pool);
    ASSERT_GT(tables.size(), 40u);
    std::map<std::string, std::set<std::string>> columns;
    std::map<std::string, std::multiset<std::string>> before;
    for (const auto& t : tables) {
        for (const auto& text : rows_of(*pool, t, {})) {
            const auto row = json::parse(text);
            for (const auto& [k, v] : row.items()) columns[t].insert(k);
        }
        const auto rewritten = kRewritten.count(t) ? kRewritten.at(t) : std::set<std::string>{};
        for (const auto& c : rewritten) columns[t].erase(c);
        before[t] = rows_of(*pool, t, columns[t]);
        EXPECT_FALSE(before[t].empty()) << t << " has no row in tests/support/baseline_rows.sql";
    }

    db::migrate(*pool);

    for (const auto& t : tables) {
        SCOPED_TRACE(t);
        auto after = rows_of(*pool, t, columns[t]);
        for (const auto& row : before[t]) {
            const auto it = after.find(row);
            if (it == after.end()) {
                ADD_FAILURE() << "row not carried: " << row
                              << "\n(a migration that rewrites a column on purpose names it in "
                                 "kRewritten, and the test checks what it became)";
                continue;
            }
            after.erase(it);
        }
    }
    const auto text = [&](const char* sql) {
        return pool->autocommit([&](pqxx::nontransaction& tx) {
            const auto r = tx.exec(sql);
            return r.empty() || r[0][0].is_null() ? std::string("<none>")
                                                  : r[0][0].as<std::string>();
        });
    };
    EXPECT_EQ(text("SELECT string_agg(id || ':' || status, ',' ORDER BY id) FROM bindings"),
              "bind-fx-old:revoked,bind-fx-svc:suspended,bind-fx-web:active");
    EXPECT_EQ(text("SELECT revoked || ' ' || revoke_reason || ' ' || revoked_at FROM ca_certs "
                   "WHERE serial = '3A01'"),
              "1 superseded 2026-12-18T10:05:00+00:00");
    EXPECT_EQ(text("SELECT verification_status FROM cert_deployments"), "retired");
    EXPECT_EQ(text("SELECT minted_by || ' ' || minted_by_user_id FROM mcp_tokens"),
              "user:fx-admin 7d2c1f0e-0b7a-4c55-9d4e-1f6a2b3c4d5e");

    // The ledger: every embedded migration, each with its pinned text's checksum.
    std::map<std::string, std::string> pinned;
    for (const auto& p : testsupport::pinned_migrations()) pinned.emplace(p.name, p.checksum);
    const auto ledger = pool->autocommit([](pqxx::nontransaction& tx) {
        std::map<std::string, std::string> out;
        for (const auto& r : tx.exec("SELECT name, checksum FROM schema_migrations"))
            out.emplace(r[0].as<std::string>(), r[1].as<std::string>());
        return out;
    });
    EXPECT_EQ(ledger.size(), db::embedded_migrations().size());
    for (const auto& [name, sum] : ledger) {
        ASSERT_EQ(pinned.count(name), 1u) << name << " is not pinned";
        EXPECT_EQ(sum, pinned.at(name)) << name;
    }
}
