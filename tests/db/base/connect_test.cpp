#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/request_path.hpp"

#include "db/base/pool.hpp"
#include "db/base/store_support.hpp"
#include "db/base/url.hpp"
#include "db/base/wait_db.hpp"
#include "support/database.hpp"
#include "support/ostrel_process.hpp"

namespace {

TEST(Redact, RemovesPasswordsFromText) {
    struct Case {
        const char* url;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"postgresql://app:s3cret@db:5432/k", "bad s3cret here", "bad *** here"},
        {"postgresql://app:p%40ss@db/k", "saw p@ss and p%40ss", "saw *** and ***"},
        {"postgresql://app@db/k?password=topsecret&sslmode=require", "x topsecret", "x ***"},
        {"host=db password='a b c' user=app", "missing \"=\" after \"a b c\"",
         "missing \"=\" after \"***\""},
        {"host=db password=plain user=app", "plain", "***"},
        {"postgresql://app@db/k", "no secret app", "no secret app"},
        // libpq cuts a URI at a "/", "?" or "@" inside the password and
        // quotes the piece it misread.
        {"postgresql://app:ab/cdefg@db:1/k",
         "invalid integer value \"ab\" for connection option \"port\"; cdefg",
         "invalid integer value \"***\" for connection option \"port\"; ***"},
        {"postgresql://app:x1y2?z3/w4#v5@db:1/k",
         "missing key/value separator \"=\" in URI query parameter: \"z3/w4#v5@db:1/k\"",
         "missing key/value separator \"=\" in URI query parameter: \"***@db:1/k\""},
        {"postgresql://app:q:w@e/r@db:1/k", "could not translate host name \"e\" to address",
         "could not translate host name \"***\" to address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(db::redact_url_secrets(c.text, c.url), c.expected);
    }
}

TEST(Connect, FailureNamesNeitherUrlNorPassword) {
    auto port = testsupport::free_port();
    const std::string url = "postgresql://korvane:Hunter2Secret@127.0.0.1:" + std::to_string(port) +
                            "/korvane?connect_timeout=2";
    try {
        db::connect(url);
        FAIL() << "nothing listens there";
    } catch (const core::Error& e) {
        std::string what = e.what();
        EXPECT_EQ(e.kind(), core::ErrorKind::unavailable);
        EXPECT_EQ(what.find("Hunter2Secret"), std::string::npos) << what;
        EXPECT_EQ(e.chain().front(), "connect to PostgreSQL");
    }
    // A malformed key/value string makes libpq echo its text.
    try {
        db::connect("host=127.0.0.1 password=Hunter2Secret oops");
        FAIL() << "malformed";
    } catch (const core::Error& e) {
        EXPECT_EQ(std::string(e.what()).find("Hunter2Secret"), std::string::npos) << e.what();
    }
}

// A table and type re-created under a prepared statement (what a restore
// does): the statement fails until the pools drop their connections, even
// one leased while they were dropped.
TEST(Pool, DroppedConnectionsNeverRunTheirStatementsAgain) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    // The shared pool and one of its own (as the report intake has).
    auto shared = db::Pool::connect(tdb.url(), 2);
    auto own = db::Pool::connect(tdb.url(), 1);
    const std::string recreate =
        "DROP TABLE IF EXISTS restored; DROP DOMAIN IF EXISTS restored_text; "
        "CREATE DOMAIN restored_text AS text; CREATE TABLE restored (v restored_text); "
        "INSERT INTO restored VALUES ('row')";
    const std::string select = "SELECT v FROM restored";
    auto read = [&](db::Pool& pool) {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return db::cached(tx, select)[0][0].as<std::string>();
        });
    };
    shared->autocommit([&](pqxx::nontransaction& tx) { tx.exec(recreate); });
    for (auto* pool : {shared.get(), own.get()}) EXPECT_EQ(read(*pool), "row");
    {
        pqxx::connection other(tdb.url());
        pqxx::nontransaction(other).exec(recreate);
    }
    for (auto* pool : {shared.get(), own.get()}) EXPECT_THROW(read(*pool), std::exception);

    // Dropped while one of them is leased: that one goes when it returns.
    shared->with_conn([&](pqxx::connection&) { db::drop_all_pooled_connections(); });
    for (auto* pool : {shared.get(), own.get(), shared.get()}) EXPECT_EQ(read(*pool), "row");
}

// A restart ends every session behind the pool's idle connections: the
// next check-outs find them dead and open new ones, so no caller sees the
// error, in the shared pool or one of its own.
TEST(Pool, IdleConnectionsWhoseServerWentAwayAreReplacedUnseen) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto shared = db::Pool::connect(tdb.url(), 3);
    auto own = db::Pool::connect(tdb.url(), 1);
    const auto backend = [](db::Pool& pool) {
        return pool.autocommit([](pqxx::nontransaction& tx) {
            return tx.exec("SELECT pg_backend_pid()")[0][0].as<int>();
        });
    };
    // Three connections warm in the shared pool, one in the other.
    shared->with_conn([&](pqxx::connection&) {
        shared->with_conn([&](pqxx::connection&) { shared->with_conn([](pqxx::connection&) {}); });
    });
    const int before = backend(*own);
    {
        pqxx::connection admin(tdb.url());
        pqxx::nontransaction tx(admin);
        tx.exec_params(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
            "pg_backend_pid()",
            tdb.name());
        for (int i = 0; i < 200; ++i) {
            if (tx.exec_params(
                      "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND pid <> "
                      "pg_backend_pid()",
                      tdb.name())[0][0]
                    .as<int>() == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_NE(backend(*own), before);
    for (int i = 0; i < 4; ++i) EXPECT_NO_THROW(backend(*shared)) << i;
    // Held at once, as a burst of requests after the restart would.
    shared->with_conn([&](pqxx::connection& a) {
        shared->with_conn([&](pqxx::connection& b) {
            EXPECT_NO_THROW(pqxx::nontransaction(a).exec("SELECT 1"));
            EXPECT_NO_THROW(pqxx::nontransaction(b).exec("SELECT 1"));
        });
    });
}

// Request-path work runs its statements under the time-out; work off the
// request path (sweeps, builds, backups) under none, on the same pool,
// whichever connection it is given; every connection keeps TCP alive.
TEST(Pool, OnlyRequestPathLeasesHaveTheStatementTimeout) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = db::Pool::connect(tdb.url(), 2);
    const auto setting = [&](const char* name) {
        return pool->autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec(std::string("SHOW ") + name)[0][0].as<std::string>();
        });
    };
    EXPECT_EQ(setting("statement_timeout"), "0");
    {
        const core::RequestPathScope request;
        EXPECT_EQ(setting("statement_timeout"), "10s");
        {
            const core::RequestPathScope background(false);
            EXPECT_EQ(setting("statement_timeout"), "0");
        }
        // Both connections at once: the second is opened for the request path.
        pool->with_conn([&](pqxx::connection&) { EXPECT_EQ(setting("statement_timeout"), "10s"); });
        EXPECT_EQ(setting("statement_timeout"), "10s");
    }
    EXPECT_EQ(setting("statement_timeout"), "0");
    const auto keepalive = pool->with_conn([](pqxx::connection& c) {
        int on = 0;
        socklen_t len = sizeof on;
        ::getsockopt(c.sock(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        return on;
    });
    EXPECT_EQ(keepalive, 1);
}

// A cancelled statement on the request path is an outage, not a fault of the caller.
TEST(Pool, ARequestPathStatementPastItsTimeOutFailsAsAnOutage) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = db::Pool::connect(tdb.url(), 1);
    const core::RequestPathScope request;
    try {
        pool->autocommit([](pqxx::nontransaction& tx) { tx.exec("SELECT pg_sleep(11)"); });
        FAIL() << "no time-out";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.kind(), core::ErrorKind::unavailable) << e.what();
        EXPECT_EQ(e.chain().front(), "the database did not answer in time");
    }
    EXPECT_NO_THROW(pool->autocommit([](pqxx::nontransaction& tx) { tx.exec("SELECT 1"); }));
}

TEST(Url, ParametersAreAddedUnlessTheUrlSetsThem) {
    struct Case {
        std::string url, expected;
    };
    const std::vector<Case> cases = {
        {"postgresql://app@db/k", "postgresql://app@db/k?connect_timeout=5&keepalives=1"},
        {"postgresql://app@db/k?sslmode=require",
         "postgresql://app@db/k?sslmode=require&connect_timeout=5&keepalives=1"},
        {"postgresql://app:pa?ss@db/k",
         "postgresql://app:pa?ss@db/k?connect_timeout=5&keepalives=1"},
        {"postgresql://app@db/k?connect_timeout=30",
         "postgresql://app@db/k?connect_timeout=30&keepalives=1"},
        {"host=db user=app", "host=db user=app connect_timeout=5 keepalives=1"},
        {"host=db keepalives=0", "host=db keepalives=0 connect_timeout=5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(db::with_url_params(c.url, {{"connect_timeout", "5"}, {"keepalives", "1"}}),
                  c.expected)
            << c.url;
}

TEST(WaitDb, ReturnsOnceTheDatabaseAnswers) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    EXPECT_EQ(db::wait_db(tdb.url()), 1);
}

TEST(WaitDb, GivesUpWithTheLastErrorAndNoPassword) {
    auto port = testsupport::free_port();
    const std::string url =
        "postgresql://korvane:Hunter2Secret@127.0.0.1:" + std::to_string(port) + "/korvane";
    db::WaitDbOptions opt;
    opt.timeout = std::chrono::milliseconds(0);
    int retries = 0;
    opt.on_retry = [&](int, const std::string& err) {
        ++retries;
        EXPECT_EQ(err.find("Hunter2Secret"), std::string::npos);
    };
    try {
        db::wait_db(url, opt);
        FAIL() << "nothing listens there";
    } catch (const core::Error& e) {
        std::string what = e.what();
        EXPECT_EQ(e.kind(), core::ErrorKind::unavailable);
        EXPECT_EQ(what.rfind("PostgreSQL did not answer within 0 s (1 attempts): ", 0), 0u) << what;
        EXPECT_EQ(what.find("Hunter2Secret"), std::string::npos) << what;
        EXPECT_EQ(what.find(std::to_string(port) + "/korvane"), std::string::npos) << what;
    }
    EXPECT_EQ(retries, 1);
}

// A cached statement is prepared once per connection and survives the
// rollback of the transaction that prepared it; a failing one leaves the
// connection usable and is prepared again on the next call.
TEST(CachedStatement, PreparedOncePerConnectionAcrossRollbacks) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = db::Pool::connect(tdb.url(), 1);
    const std::string sql = "SELECT coalesce($1::text, 'none') || ':' || $2::int";
    const auto prepared = [&] {
        return pool->autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params("SELECT count(*) FROM pg_prepared_statements WHERE name = $1",
                             db::cached_statement_name(sql))[0][0]
                .as<int>();
        });
    };
    EXPECT_EQ(prepared(), 0);
    try {
        pool->transaction([&](pqxx::work& tx) {
            EXPECT_EQ(db::cached(tx, sql, std::optional<std::string>(), 7)[0][0].as<std::string>(),
                      "none:7");
            throw std::runtime_error("roll back");
        });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(prepared(), 1);
    for (int i = 0; i < 3; ++i)
        pool->autocommit([&](pqxx::nontransaction& tx) {
            EXPECT_EQ(
                db::cached(tx, sql, std::optional<std::string>("a"), i)[0][0].as<std::string>(),
                "a:" + std::to_string(i));
        });
    EXPECT_EQ(prepared(), 1);

    const std::string bad = "SELECT 1 FROM no_such_table WHERE $1::int = 1";
    EXPECT_THROW(pool->autocommit([&](pqxx::nontransaction& tx) { db::cached(tx, bad, 1); }),
                 pqxx::sql_error);
    pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec("CREATE TABLE no_such_table (x int)");
        tx.exec("INSERT INTO no_such_table VALUES (1)");
    });
    pool->autocommit(
        [&](pqxx::nontransaction& tx) { EXPECT_EQ(db::cached(tx, bad, 1).size(), 1u); });
    EXPECT_NE(db::cached_statement_name(sql), db::cached_statement_name(bad));
}

// Bound text arrays come back from the server exactly as given, whatever
// the values hold.
TEST(TextArray, RoundTripsThroughTheServer) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = db::Pool::connect(tdb.url(), 1);
    const std::vector<std::optional<std::string>> values{
        std::string("plain"),
        std::string("a \"quoted\" word"),
        std::string("back\\slash\\"),
        std::string("{braces},commas"),
        std::string(""),
        std::string("NULL"),
        std::nullopt,
        std::string(3000, 'x') + "\\\"" + std::string(10, 'y')};
    std::vector<std::string> plain;
    for (const auto& v : values)
        if (v) plain.push_back(*v);
    pool->autocommit([&](pqxx::nontransaction& tx) {
        auto r =
            tx.exec_params("SELECT v FROM unnest($1::text[]) WITH ORDINALITY AS t(v, n) ORDER BY n",
                           db::store_support::text_array(values));
        ASSERT_EQ(r.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            SCOPED_TRACE(i);
            if (values[i])
                EXPECT_EQ(r[i][0].as<std::string>(), *values[i]);
            else
                EXPECT_TRUE(r[i][0].is_null());
        }
        auto p =
            tx.exec_params("SELECT v FROM unnest($1::text[]) WITH ORDINALITY AS t(v, n) ORDER BY n",
                           db::store_support::text_array(plain));
        ASSERT_EQ(p.size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i)
            EXPECT_EQ(p[i][0].as<std::string>(), plain[i]);
    });
    // Views of the same texts make the same literal.
    EXPECT_EQ(
        db::store_support::text_array(std::vector<std::string_view>(plain.begin(), plain.end())),
        db::store_support::text_array(plain));
}

// A transaction whose BEGIN takes the locks: it holds the lock of each
// distinct name (quotes and backslashes read as written), the one
// Exec::lock_in_order takes, until it ends; locks it cannot get leave no
// transaction open on its connection.
TEST(LockingWork, HoldsItsNamesLocksUntilItEndsAndLeavesNothingOpenOnFailure) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase tdb;
    auto pool = db::Pool::connect(tdb.url(), 3);
    const std::vector<std::string_view> names{"a", "o'brien", "back\\slash", "a", "{x,y}"};
    // The advisory locks a backend holds.
    const auto held = [&](int pid) {
        return pool->autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params(
                    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"
                    " AND pid = $1 AND granted",
                    pid)[0][0]
                .as<int>();
        });
    };
    // What a backend is doing, as another session sees it.
    const auto state = [&](int pid) {
        return pool->autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params("SELECT state FROM pg_stat_activity WHERE pid = $1", pid)[0][0]
                .as<std::string>();
        });
    };
    // Whether another session could take the name's lock now.
    const auto free = [&](std::string_view name) {
        return pool->autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params("SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))",
                             std::string(name))[0][0]
                .as<bool>();
        });
    };
    pool->with_conn([&](pqxx::connection& c) {
        const int pid = c.backendpid();
        {
            db::LockingWork tx(c, names);
            EXPECT_EQ(held(pid), 4);
            for (const auto name : names) EXPECT_FALSE(free(name)) << name;
            EXPECT_TRUE(free("another"));
            tx.commit();
        }
        EXPECT_EQ(held(pid), 0);
        for (const auto name : names) EXPECT_TRUE(free(name)) << name;
        {
            db::LockingWork tx(c, {});
            EXPECT_EQ(held(pid), 0);
            tx.exec("SELECT 1");
        }  // abandoned: rolled back
        EXPECT_EQ(state(pid), "idle");
    });
    // A lock another session holds, and a lock timeout: the BEGIN fails and
    // its connection is left outside any transaction.
    pool->with_conn([&](pqxx::connection& other) {
        pqxx::nontransaction(other).exec("SELECT pg_advisory_lock(hashtextextended('a', 0))");
        pool->with_conn([&](pqxx::connection& c) {
            pqxx::nontransaction(c).exec("SET lock_timeout = '10ms'");
            EXPECT_THROW(db::LockingWork(c, {"b", "a"}), pqxx::sql_error);
            EXPECT_EQ(state(c.backendpid()), "idle");
            EXPECT_EQ(held(c.backendpid()), 0);
            pqxx::nontransaction(c).exec("RESET lock_timeout");
        });
        pqxx::nontransaction(other).exec("SELECT pg_advisory_unlock_all()");
    });
}

}  // namespace
