// Rules of the baseline schema shared by every table.
#include <gtest/gtest.h>

#include "db/health.hpp"
#include "support/database.hpp"

namespace {

TEST(Schema, TimeColumnsAcceptOnlyCanonicalText) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    struct Case {
        const char* value;
        bool accepted;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00.123456+00:00", true},
        {"2024-05-01T12:00:00+00:00", true},
        {"2024-05-01T12:00:00.5+00:00", true},
        {"", true},
        {"2024-05-01T12:00:00Z", false},
        {"2024-05-01T12:00:00.123456Z", false},
        {"2024-05-01T14:00:00+02:00", false},
        {"2024-05-01 12:00:00+00:00", false},
        {"2024-05-01T12:00:00.+00:00", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto key = "k" + std::to_string(n++);
        bool ok = true;
        try {
            pool.autocommit([&](pqxx::nontransaction& tx) {
                tx.exec_params(
                    "INSERT INTO ostrel_settings (key, value, updated_at) VALUES "
                    "($1, 'v', $2)",
                    key, std::string(c.value));
            });
        } catch (const pqxx::check_violation&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.accepted);
    }
    // NULL passes the domain; this column is NOT NULL for its own reason.
    auto null_ok = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec1("SELECT CAST(NULL AS ts_text) IS NULL")[0].as<bool>();
    });
    EXPECT_TRUE(null_ok);
}

TEST(Schema, DatabaseWritesCanonicalNow) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    pool.autocommit([](pqxx::nontransaction& tx) {
        tx.exec("INSERT INTO ostrel_settings (key, value) VALUES ('k', 'v')");
    });
    auto latest = db::health::latest(pool, "SELECT max(updated_at) FROM ostrel_settings", "x");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->size(), 32u) << *latest;
    EXPECT_EQ(latest->substr(26), "+00:00");
}

TEST(Health, CountAndLatest) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto& pool = *tdb.pool();
    EXPECT_EQ(db::health::count(pool, "SELECT count(*) FROM ostrel_settings", "count settings"), 0);
    EXPECT_EQ(db::health::latest(pool, "SELECT max(updated_at) FROM ostrel_settings", "latest"),
              std::nullopt);
    EXPECT_EQ(db::health::latest(pool, "SELECT updated_at FROM ostrel_settings LIMIT 1", "latest"),
              std::nullopt);
    try {
        db::health::count(pool, "SELECT count(*) FROM no_such_table", "count missing");
        FAIL() << "expected an error";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "count missing");
        EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos);
    }
    try {
        db::health::latest(pool, "SELECT max(x) FROM no_such_table", "latest missing");
        FAIL() << "expected an error";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "latest missing");
    }
}

}  // namespace
