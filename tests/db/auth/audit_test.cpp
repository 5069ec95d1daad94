#include "db/auth/audit.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/database.hpp"

namespace {

constexpr const char* kImmutable =
    "audit_log records cannot be modified or deleted (immutability policy)";

TEST(Audit, InsertWritesEveryColumnInOrder) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    auto id = db::audit::insert_audit(pool, "renewal_requested", "user:alice", "fleet-1",
                                      R"({"k":1})", "v2", "0a1b", "ident-1", "3", "bind-1");
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    auto row = pool.autocommit([&](pqxx::nontransaction& tx) {
        return tx.exec_params1(
            "SELECT event_type, actor, target_id, detail, created_at, policy_version, "
            "cert_serial, identity_id, profile_version, binding_id FROM audit_log WHERE id = $1",
            id);
    });
    const std::vector<std::string> expected = {
        "renewal_requested", "user:alice", "fleet-1", R"({"k":1})", "", "v2", "0a1b",
        "ident-1",           "3",          "bind-1"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i == 4) continue;
        EXPECT_EQ(row[static_cast<int>(i)].as<std::string>(), expected[i]) << "column " << i;
    }
    EXPECT_TRUE(std::regex_match(
        row[4].as<std::string>(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
        << row[4].as<std::string>();
}

TEST(Audit, AbsentValuesAreNull) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    auto id =
        db::audit::insert_audit(pool, "fleet_recovered", std::nullopt, std::nullopt, std::nullopt);
    auto nulls = pool.autocommit([&](pqxx::nontransaction& tx) {
        return tx
            .exec_params1(
                "SELECT num_nulls(actor, target_id, detail, policy_version, cert_serial, "
                "identity_id, profile_version, binding_id) FROM audit_log WHERE id = $1",
                id)[0]
            .as<int>();
    });
    EXPECT_EQ(nulls, 8);
}

TEST(Audit, BatchKeepsEachRowsValuesAndNulls) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    // Texts that an array literal must quote: commas, quotes, backslashes,
    // braces, the word NULL, and an empty text (not the same as absent).
    std::vector<db::audit::AuditRow> rows(3);
    rows[0].target_id = "a,b \"c\" \\d {e}";
    rows[0].detail = "NULL";
    rows[0].binding_id = "bind-1";
    rows[1].actor = "";
    rows[1].identity_id = "ident-2";
    pool.transaction([&](pqxx::work& tx) { db::audit::insert_audits(tx, "batch_event", rows); });
    pool.transaction([&](pqxx::work& tx) { db::audit::insert_audits(tx, "batch_event", {}); });
    auto got = pool.autocommit([&](pqxx::nontransaction& tx) {
        return tx.exec(
            "SELECT coalesce(actor, '<null>') || '|' || coalesce(target_id, '<null>') || '|' || "
            "coalesce(detail, '<null>') || '|' || coalesce(identity_id, '<null>') || '|' || "
            "coalesce(binding_id, '<null>') || '|' || num_nulls(policy_version, cert_serial, "
            "profile_version), id, created_at FROM audit_log WHERE event_type = 'batch_event' "
            "ORDER BY coalesce(binding_id, identity_id, 'z')");
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0][0].as<std::string>(), "<null>|a,b \"c\" \\d {e}|NULL|<null>|bind-1|3");
    EXPECT_EQ(got[1][0].as<std::string>(), "|<null>|<null>|ident-2|<null>|3");
    EXPECT_EQ(got[2][0].as<std::string>(), "<null>|<null>|<null>|<null>|<null>|3");
    EXPECT_NE(got[0][1].as<std::string>(), got[1][1].as<std::string>());
    EXPECT_NE(got[1][1].as<std::string>(), got[2][1].as<std::string>());
    EXPECT_EQ(got[0][2].as<std::string>(), got[2][2].as<std::string>());
}

TEST(Audit, DetailLimit) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    // Characters, not bytes: 65536 two-byte characters fit.
    std::string at_limit;
    for (int i = 0; i < 65536; ++i) at_limit += "\xc3\xa9";
    EXPECT_NO_THROW(db::audit::insert_audit(pool, "e", std::nullopt, std::nullopt, at_limit));
    try {
        db::audit::insert_audit(pool, "e", std::nullopt, std::nullopt, std::string(65537, 'x'));
        FAIL() << "a detail over the limit must be refused";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "insert_audit");
        EXPECT_NE(std::string(e.what()).find("chk_audit_detail_len"), std::string::npos);
    }
}

TEST(Audit, RowsCannotBeChanged) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    auto id = db::audit::insert_audit(pool, "admin_login", "user:a", std::nullopt, std::nullopt);
    const char* statements[] = {
        "UPDATE audit_log SET actor = 'user:b' WHERE id = $1",
        "DELETE FROM audit_log WHERE id = $1",
    };
    for (const char* sql : statements) {
        SCOPED_TRACE(sql);
        try {
            pool.autocommit([&](pqxx::nontransaction& tx) { tx.exec_params(sql, id); });
            FAIL() << "the change must be refused";
        } catch (const pqxx::sql_error& e) {
            EXPECT_NE(std::string(e.what()).find(kImmutable), std::string::npos) << e.what();
        }
    }
    auto actor = pool.autocommit([&](pqxx::nontransaction& tx) {
        return tx.exec_params1("SELECT actor FROM audit_log WHERE id = $1", id)[0]
            .as<std::string>();
    });
    EXPECT_EQ(actor, "user:a");
}

TEST(Audit, WriteDoesNotJoinCallersTransaction) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    std::string id;
    try {
        pool.transaction([&](pqxx::work& tx) {
            tx.exec("INSERT INTO ostrel_settings (key, value) VALUES ('k', 'v')");
            id = db::audit::insert_audit(pool, "settings_retention_saved", "user:a", std::nullopt,
                                         std::nullopt);
            throw std::runtime_error("roll back");
        });
    } catch (const std::runtime_error&) {
    }
    auto counts = pool.autocommit([&](pqxx::nontransaction& tx) {
        return tx.exec_params1(
            "SELECT (SELECT count(*) FROM audit_log WHERE id = $1), "
            "(SELECT count(*) FROM ostrel_settings)",
            id);
    });
    EXPECT_EQ(counts[0].as<int>(), 1);
    EXPECT_EQ(counts[1].as<int>(), 0);
}

TEST(AuditListing, StatementNumbersThePresentFiltersThenTheLimit) {
    const std::string base =
        "SELECT id, event_type, actor, target_id, detail, created_at, policy_version, "
        "cert_serial, identity_id, profile_version, binding_id FROM audit_log";
    const struct {
        bool event_type, actor;
        std::string tail;
    } cases[] = {
        {false, false, " ORDER BY created_at DESC LIMIT $1"},
        {true, false, " WHERE event_type = $1 ORDER BY created_at DESC LIMIT $2"},
        {false, true, " WHERE actor = $1 ORDER BY created_at DESC LIMIT $2"},
        {true, true, " WHERE event_type = $1 AND actor = $2 ORDER BY created_at DESC LIMIT $3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::audit::list_audit_log_sql(c.event_type, c.actor), base + c.tail)
            << c.event_type << c.actor;
    }
}

// Rows with fixed times so that the order is known.
void seed_listing(db::Pool& pool) {
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec(
            "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at, "
            "binding_id) VALUES "
            "('a1', 'admin_login', 'user:alice', NULL, NULL, '2026-01-01T00:00:01+00:00', NULL), "
            "('a2', 'admin_login', 'user:bob', NULL, NULL, '2026-01-01T00:00:02+00:00', NULL), "
            "('a3', 'admin_logout', 'user:alice', 't', 'd', '2026-01-01T00:00:03+00:00', 'b'), "
            "('a4', 'admin_login', 'user:alice', NULL, NULL, '2026-01-01T00:00:04.5+00:00', "
            "NULL), "
            "('a5', 'admin_login', 'User:alice', NULL, NULL, '2026-01-01T00:00:05+00:00', NULL)");
    });
}

std::vector<std::string> ids(const std::vector<db::audit::AuditLogRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(AuditListing, FiltersCompareExactlyAndRowsComeNewestFirst) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    seed_listing(pool);
    using V = std::vector<std::string>;
    using db::audit::Opt;
    const struct {
        Opt event_type, actor;
        std::int64_t limit;
        V expected;
    } cases[] = {
        {{}, {}, 1000, V{"a5", "a4", "a3", "a2", "a1"}},
        {{}, {}, 2, V{"a5", "a4"}},
        {{}, {}, 0, V{}},
        {"admin_login", {}, 1000, V{"a5", "a4", "a2", "a1"}},
        {{}, "user:alice", 1000, V{"a4", "a3", "a1"}},
        {"admin_login", "user:alice", 5, V{"a4", "a1"}},
        {"", {}, 1000, V{}},
        {"Admin_login", {}, 1000, V{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event_type.value_or("-") + " " + c.actor.value_or("-") + " " +
                     std::to_string(c.limit));
        EXPECT_EQ(ids(db::audit::list_audit_log(pool, c.event_type, c.actor, c.limit)), c.expected);
    }
}

TEST(AuditListing, RowsMapByNameWithNullsAbsent) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    seed_listing(pool);
    const auto rows = db::audit::list_audit_log(pool, "admin_logout", std::nullopt, 10);
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r.id, "a3");
    EXPECT_EQ(r.event_type, "admin_logout");
    EXPECT_EQ(r.actor, "user:alice");
    EXPECT_EQ(r.target_id, "t");
    EXPECT_EQ(r.detail, "d");
    EXPECT_EQ(r.created_at, "2026-01-01T00:00:03+00:00");
    EXPECT_EQ(r.binding_id, "b");
    EXPECT_FALSE(r.policy_version || r.cert_serial || r.identity_id || r.profile_version);
}

TEST(AuditListing, NegativeLimitFailsUnderItsContext) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    try {
        db::audit::list_audit_log(*tdb.pool(), std::nullopt, std::nullopt, -1);
        FAIL() << "the database refuses a negative limit";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "list_audit_log");
    }
}

}  // namespace
