#include "db/base/migrate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/database.hpp"

namespace {

std::int64_t migration_count() {
    return static_cast<std::int64_t>(db::embedded_migrations().size());
}

std::int64_t ledger_rows(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT count(*) FROM schema_migrations")[0][0].as<std::int64_t>();
    });
}

// A database the fixture created but nobody migrated.
struct BareDatabase {
    testsupport::TestDatabase db;
    BareDatabase() {
        db.pool()->autocommit([](pqxx::nontransaction& tx) {
            tx.exec("DROP SCHEMA public CASCADE");
            tx.exec("CREATE SCHEMA public");
        });
    }
};

TEST(Migrate, SecondRunAppliesNothing) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = tdb.pool();
    auto before = pool->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec("SELECT string_agg(applied_at, ',' ORDER BY name) FROM schema_migrations")[0][0]
            .as<std::string>();
    });
    db::migrate(*pool);
    db::migrate(*pool);
    EXPECT_EQ(ledger_rows(*pool), migration_count());
    auto after = pool->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec("SELECT string_agg(applied_at, ',' ORDER BY name) FROM schema_migrations")[0][0]
            .as<std::string>();
    });
    EXPECT_EQ(before, after);
    auto row = pool->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT name, checksum FROM schema_migrations ORDER BY name LIMIT 1")[0];
    });
    EXPECT_EQ(row[0].as<std::string>(), "001_baseline.sql");
    EXPECT_EQ(row[1].as<std::string>(), db::migration_checksum(db::embedded_migrations()[0].sql));
}

TEST(Migrate, ChecksumIsSha256Hex) {
    EXPECT_EQ(db::migration_checksum(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(db::migration_checksum("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Migrate, ChangedChecksumIsRefusedWithClearError) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = tdb.pool();
    pool->autocommit([](pqxx::nontransaction& tx) {
        tx.exec("UPDATE schema_migrations SET checksum = 'abc123' WHERE name = '001_baseline.sql'");
    });
    const auto embedded = db::migration_checksum(db::embedded_migrations()[0].sql);
    try {
        db::migrate(*pool);
        FAIL() << "a changed checksum must be refused";
    } catch (const core::Error& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("migration 001_baseline.sql was applied with checksum abc123 but "
                            "this binary embeds " +
                            embedded + "; "),
                  std::string::npos)
            << what;
        EXPECT_NE(what.find("reconcile the schema_migrations row"), std::string::npos) << what;
    }
    // Nothing was touched.
    EXPECT_EQ(ledger_rows(*pool), migration_count());
}

TEST(Migrate, EmptyDatabaseGetsBaselineAndLedger) {
    KORVANE_REQUIRE_DB();
    BareDatabase bare;
    auto pool = bare.db.pool();
    db::migrate(*pool);
    EXPECT_EQ(ledger_rows(*pool), migration_count());
    auto tables = pool->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "SELECT count(*) FROM pg_tables WHERE tablename IN ('ostrel_settings', "
                "'audit_log')")[0][0]
            .as<int>();
    });
    EXPECT_EQ(tables, 2);
}

TEST(Migrate, ConcurrentMigrationsBothSucceedAndApplyOnce) {
    KORVANE_REQUIRE_DB();
    BareDatabase bare;
    // Separate pools: separate sessions, as two processes would have.
    auto a = db::connect(bare.db.url());
    auto b = db::connect(bare.db.url());
    std::exception_ptr ea, eb;
    std::thread ta([&] {
        try {
            db::migrate(*a);
        } catch (...) {
            ea = std::current_exception();
        }
    });
    std::thread tb([&] {
        try {
            db::migrate(*b);
        } catch (...) {
            eb = std::current_exception();
        }
    });
    ta.join();
    tb.join();
    EXPECT_FALSE(ea);
    EXPECT_FALSE(eb);
    EXPECT_EQ(ledger_rows(*a), migration_count());
    // The lock was released: a third session can take it without waiting.
    auto got = a->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec_params("SELECT pg_try_advisory_lock($1)", db::kMigrationLockKey)[0][0]
            .as<bool>();
    });
    EXPECT_TRUE(got);
}

struct LedgerCase {
    const char* name;
    const char* setup;  // SQL run before reading the status
    std::size_t matched;
    std::vector<std::string> pending, mismatched, orphaned;
    std::string summary;  // the summary begins with this
};

TEST(MigrationLedgerStatus, ReadsLedgerStates) {
    KORVANE_REQUIRE_DB();
    std::vector<std::string> all;
    for (const auto& m : db::embedded_migrations()) all.emplace_back(m.name);
    const std::size_t n = all.size();
    const std::string count = std::to_string(n);
    const std::string others = std::to_string(n - 1);
    const std::vector<LedgerCase> cases = {
        {"applied", "", n, {}, {}, {}, "all " + count + " embedded migrations applied exactly"},
        {"no ledger table",
         "DROP TABLE schema_migrations",
         0,
         all,
         {},
         {},
         "0 matched; " + count + " pending: 001_baseline.sql"},
        {"empty ledger",
         "DELETE FROM schema_migrations",
         0,
         all,
         {},
         {},
         "0 matched; " + count + " pending: 001_baseline.sql"},
        {"mismatched",
         "UPDATE schema_migrations SET checksum = 'x' WHERE name = '001_baseline.sql'",
         n - 1,
         {},
         {"001_baseline.sql"},
         {},
         others + " matched; 1 checksum-mismatched: 001_baseline.sql"},
        {"orphaned",
         "INSERT INTO schema_migrations (name, checksum) VALUES ('999_future.sql', 'y')",
         n,
         {},
         {},
         {"999_future.sql"},
         count + " matched; 1 orphaned (not embedded in this binary): 999_future.sql"},
        {"mismatched and orphaned",
         "UPDATE schema_migrations SET checksum = 'x' WHERE name = '001_baseline.sql'; INSERT INTO "
         "schema_migrations (name, checksum) VALUES ('998_a.sql', 'y'), ('999_b.sql', 'z')",
         n - 1,
         {},
         {"001_baseline.sql"},
         {"998_a.sql", "999_b.sql"},
         others + " matched; 1 checksum-mismatched: 001_baseline.sql; 2 orphaned (not embedded in "
                  "this binary): 998_a.sql, 999_b.sql"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TestDatabase tdb;
        auto pool = tdb.pool();
        if (*c.setup) pool->autocommit([&](pqxx::nontransaction& tx) { tx.exec(c.setup); });
        auto st = db::migration_ledger_status(*pool);
        EXPECT_EQ(st.matched, c.matched);
        EXPECT_EQ(st.pending, c.pending);
        EXPECT_EQ(st.mismatched, c.mismatched);
        EXPECT_EQ(st.orphaned, c.orphaned);
        EXPECT_EQ(st.summary().substr(0, c.summary.size()), c.summary);
    }
}

// Installations applied this text: a change to it would refuse every one of
// them at start. Later schema changes are migrations of their own.
TEST(Migrate, TheBaselineIsFrozen) {
    const auto& list = db::embedded_migrations();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].name, "001_baseline.sql");
    EXPECT_EQ(db::migration_checksum(list[0].sql),
              "4733ec2a3ae471390c312d9638fb919bbd2dba0b9a43da9ff583d65da8f7d932")
        << "src/db/migrations/001_baseline/ changed; put the change in a new numbered migration";
    // Later migrations apply in name order, each named NNN_topic.sql.
    for (std::size_t i = 1; i < list.size(); ++i) {
        EXPECT_LT(list[i - 1].name, list[i].name);
        EXPECT_TRUE(list[i].name.size() > 8 &&
                    list[i].name.substr(list[i].name.size() - 4) == ".sql")
            << list[i].name;
    }
}

// Installations applied every landed text: each embedded migration is
// pinned with its checksum, and no pinned one changed or went away.
TEST(Migrate, EveryLandedMigrationStaysPinned) {
    std::map<std::string, std::string> pinned;
    for (const auto& p : testsupport::pinned_migrations())
        EXPECT_TRUE(pinned.emplace(p.name, p.checksum).second) << p.name << " is pinned twice";
    std::set<std::string> embedded;
    for (const auto& m : db::embedded_migrations()) {
        const std::string name(m.name);
        const auto sum = db::migration_checksum(m.sql);
        embedded.insert(name);
        const auto it = pinned.find(name);
        if (it == pinned.end())
            ADD_FAILURE()
                << name << " is not pinned; add its line to tests/support/pinned_migrations.cpp:\n"
                << "        {\"" << name << "\", \"" << sum << "\"},";
        else
            EXPECT_EQ(it->second, sum)
                << name << " changed after it landed; put the change in a new numbered migration";
    }
    for (const auto& [name, sum] : pinned)
        EXPECT_TRUE(embedded.count(name)) << name << " is pinned but no longer embedded";
}

TEST(MigrationLedgerStatus, SummaryShortensLongListsAndJsonHasFourKeys) {
    db::MigrationLedgerStatus st;
    st.matched = 1;
    for (int i = 1; i <= 7; ++i) st.orphaned.push_back("00" + std::to_string(i) + ".sql");
    st.pending = {"p.sql"};
    EXPECT_EQ(st.summary(),
              "1 matched; 1 pending: p.sql; 7 orphaned (not embedded in this binary): 001.sql, "
              "002.sql, 003.sql, 004.sql, 005.sql, ... (2 more)");
    EXPECT_EQ(st.to_json().dump(),
              R"({"matched":1,"pending":["p.sql"],"mismatched":[],"orphaned":["001.sql","002.sql",)"
              R"("003.sql","004.sql","005.sql","006.sql","007.sql"]})");
}

}  // namespace
