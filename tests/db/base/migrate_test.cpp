/*
 * Runs the migration runner against PostgreSQL databases and compares the ledger table
 * schema_migrations, one row per applied migration, with the list from db::embedded_migrations().
 * TestDatabase hands out a database that is already migrated; BareDatabase empties one so that
 * db::migrate() starts from nothing, and migrate_before() fills such an empty database up to a
 * chosen name. Expected row counts come from the length of the embedded list, so they follow it
 * when a migration is added. Other tests alter the ledger by SQL and read how it is judged, or
 * hold the embedded texts against fixed checksums without a database.
 */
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
            // CASCADE takes the ledger and the other tables of the schema along. public has to be
            // created again, because an unqualified CREATE TABLE needs a schema on the search path
            // to go into.
            tx.exec("DROP SCHEMA public CASCADE");
            tx.exec("CREATE SCHEMA public");
        });
    }
};

TEST(Migrate, SecondRunAppliesNothing) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = tdb.pool();
    // Joins the applied_at values in name order into one text. A run that deleted and rewrote a
    // row would keep the row count but change this text.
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
    // Fixes the form as well as the algorithm: 64 lower-case hex digits. The ledger and the pinned
    // list hold this text, so another case or length would make the recorded checksums differ.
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
        // FAIL() records the failure and, by default, returns from the test without throwing, so
        // the handler sees only errors from migrate().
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
    // The row count alone would also pass for a ledger filled in without running the SQL. A count
    // of 2 here shows that the baseline's tables exist.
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
    // An exception leaving a std::thread's function calls std::terminate, so each thread stores
    // its own. Each pointer has one writer and is read after join(), so no lock is needed.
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
        // pg_try_advisory_lock answers false at once when another session holds the key, where
        // pg_advisory_lock would leave the test hanging.
        return tx.exec_params("SELECT pg_try_advisory_lock($1)", db::kMigrationLockKey)[0][0]
            .as<bool>();
    });
    EXPECT_TRUE(got);
}

// A ledger state made by SQL and the status expected for it. In each case matched, pending and
// mismatched together account for the n embedded names, while orphaned names come on top: with 5
// embedded, one altered checksum gives 4 matched and 1 mismatched.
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
    // A missing ledger table must read the same as an empty one. Where names are pending, the
    // expected summary stops after the first, since the text after it depends on how many
    // migrations are embedded.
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
        // An empty setup is skipped. Setups go through exec() without parameters, which lets one
        // text hold several statements, as the last case does.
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
        // Names compare as text, so the numbers need equal width: "99_x.sql" would sort after
        // "100_x.sql". Strictly less also rules out duplicates.
        EXPECT_LT(list[i - 1].name, list[i].name);
        // "NNN_" and ".sql" take 8 characters, so more than 8 leaves room for a topic: "002_a.sql"
        // has 9. The size test comes first and keeps size() - 4 from wrapping around.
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
    // Checks both directions: this loop goes from embedded to pinned, the last one back. A renamed
    // migration therefore fails twice, once as not pinned and once as no longer embedded.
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
    // Seven names, so the list exceeds the five the summary prints: 7 - 5 = 2 more. The mismatched
    // list stays empty and is left out of the summary.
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

namespace {

// A database migrated up to (not including) the named migration, as a
// server of an earlier build left it.
void migrate_before(db::Pool& pool, std::string_view first_not_applied) {
    // Needs a database without a ledger, as plain CREATE TABLE fails on an existing one. There is
    // no enclosing transaction, so a failure halfway leaves the earlier migrations in place.
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec(
            "CREATE TABLE schema_migrations (name text PRIMARY KEY, checksum text NOT NULL,"
            " applied_at text NOT NULL DEFAULT (to_char(now() AT TIME ZONE 'UTC',"
            " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00'))");
        for (const auto& m : db::embedded_migrations()) {
            // Relies on the list being in name order. A bare number works as the bound:
            // "209_x.sql" < "210" < "210_x.sql", so 210 and later are left out.
            if (m.name >= first_not_applied) break;
            tx.exec(std::string(m.sql));
            // The checksum must be that of the embedded text, or migrate() would refuse this row
            // when the test upgrades.
            tx.exec_params("INSERT INTO schema_migrations (name, checksum) VALUES ($1, $2)",
                           std::string(m.name), db::migration_checksum(m.sql));
        }
    });
}

}  // namespace

// The upgrade writes each name's holder by the rule before grants as a grant
// "carried over", so its renewals go on; a later claimant gets none, and the
// claimant's scans kept so far score nothing from then on.
TEST(Migrate, TodaysHoldersAreCarriedOverAsGrants) {
    BareDatabase bare;
    auto& pool = *bare.db.pool();
    migrate_before(pool, "210");
    // Gives the first cell as text, and an empty string for NULL or for a statement without rows,
    // so inserts and queries can share it.
    const auto sql = [&](const std::string& text) {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec(text);
            return r.empty() || r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
        });
    };
    sql("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES"
        " ('00000000-0000-4000-8000-000000000001', 'web1', canonical_now(), canonical_now(),"
        " 'active', 'web1'),"
        " ('00000000-0000-4000-8000-000000000002', 'db1', canonical_now(), canonical_now(),"
        " 'active', 'db1')");
    sql("INSERT INTO hostname_records (id, hostname) VALUES ('r1', 'shop.example')");
    // Two agents claim one hostname on different ports. web1's claim is a month older than db1's,
    // and the grant is expected to go to web1.
    sql("INSERT INTO servings (id, hostname, port, agent_id, created_at, updated_at) VALUES"
        " ('s1', 'shop.example', 443, '00000000-0000-4000-8000-000000000001',"
        " '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'),"
        " ('s2', 'shop.example', 22, '00000000-0000-4000-8000-000000000002',"
        " '2026-02-01T00:00:00+00:00', '2026-02-01T00:00:00+00:00')");
    sql("INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES"
        " ('00000000-0000-4000-8000-000000000002', 'shop.example', 22)");
    sql("INSERT INTO scans (id, target_id, agent_id, scan_type, score, scanned_at, hostname,"
        " port, vantage) VALUES ('sc1', 't', '00000000-0000-4000-8000-000000000002',"
        " 'agent_report', 40, canonical_now(), 'shop.example', 22, 'internal')");
    // Before: db1's own declaration made its scan count.
    ASSERT_EQ(sql("SELECT bystander::text FROM scans WHERE id = 'sc1'"), "false");

    // The ledger already holds the names below 210 with matching checksums, so only the later ones
    // run.
    db::migrate(pool);
    EXPECT_EQ(ledger_rows(pool), migration_count());
    EXPECT_EQ(sql("SELECT string_agg(hostname || ' ' || agent_id || ' ' || how, ',')"
                  " FROM name_grants"),
              "shop.example 00000000-0000-4000-8000-000000000001 carried_over");
    EXPECT_EQ(sql("SELECT string_agg(a.name || ':' || serves_by_record('shop.example', a.id),"
                  " ',' ORDER BY a.name) FROM agents a"),
              "db1:false,web1:true");
    EXPECT_EQ(sql("SELECT name_holder_facts('shop.example')->'holders'->0->>'grants'"),
              "[\"carried_over\"]");
    // The scan was stored before the upgrade, so true here shows that existing rows are judged
    // anew.
    EXPECT_EQ(sql("SELECT bystander::text FROM scans WHERE id = 'sc1'"), "true");
}
