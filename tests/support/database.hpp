#pragma once
// A fresh database per suite, cloned from a migrated template.
//
// The test script exports KORVANE_TEST_PG_ADMIN_URL (a superuser URL of a
// throwaway cluster). The first TestDatabase in any test process creates the
// template (migrated with db::migrate) under an advisory lock; each
// TestDatabase then runs CREATE DATABASE ... TEMPLATE and drops it at the end.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/pool.hpp"

namespace testsupport {

// True when a test PostgreSQL is configured.
bool database_available();

// What the migration ledger reports of a database with none of this
// build's migrations applied ("0 matched; N pending: ...") and of one with
// all of them ("all N embedded migrations applied exactly").
std::string ledger_all_pending();
std::string ledger_all_applied();

// Leaves the database as a build that had only the frozen baseline made it:
// that schema and its one ledger row, for upgrade tests to put rows in.
void make_baseline_only(db::Pool& pool);
// Then fills every table the baseline made with the rows of
// tests/support/baseline_rows.sql, as an installation of that build holds them.
void load_baseline_rows(db::Pool& pool);
// The tables the baseline made (the ledger aside), by name.
std::vector<std::string> baseline_tables(db::Pool& pool);

// Every migration that has landed, name -> checksum of its text, in name
// order (tests/support/pinned_migrations.cpp). Installations applied these
// texts: none may change, and a new migration adds its line.
struct PinnedMigration {
    std::string_view name;
    std::string_view checksum;
};
const std::vector<PinnedMigration>& pinned_migrations();

class TestDatabase {
  public:
    TestDatabase();  // throws when no test PostgreSQL is configured
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }
    db::PoolPtr pool();

  private:
    std::string name_;
    std::string url_;
    db::PoolPtr pool_;
};

// Every row of every non-empty public table as JSON text passed through
// `mask` (for ids and times that differ between runs), sorted per table.
std::map<std::string, std::vector<std::string>> dump_public_tables(
    db::Pool& pool, const std::function<std::string(const std::string&)>& mask);

}  // namespace testsupport

// Skips the current test when no test PostgreSQL is configured.
#define KORVANE_REQUIRE_DB()                                        \
    do {                                                            \
        if (!::testsupport::database_available())                   \
            GTEST_SKIP() << "KORVANE_TEST_PG_ADMIN_URL is not set"; \
    } while (0)
