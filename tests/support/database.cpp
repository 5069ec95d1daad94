/*
 * Gives each TestDatabase a private PostgreSQL database cloned from a shared, already migrated
 * template. The constructor takes an advisory lock, has ensure_template() find or build the
 * template, clones it under a unique name and derives the URL that pool() connects to on first
 * use; the destructor drops the clone. Other functions work on such a database through its pool:
 * they reset it to the first migration, load rows into it or dump its tables for comparison.
 */
#include "support/database.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "db/base/advisory_lock.hpp"
#include "db/base/migrate.hpp"

namespace testsupport {
namespace {

// Serialises template creation and cloning across test processes.
constexpr std::int64_t kTemplateLockKey = 0x4b6f7276616e6554;  // "KorvaneT"

std::string admin_url() {
    const char* v = std::getenv("KORVANE_TEST_PG_ADMIN_URL");
    return v ? std::string(v) : std::string();
}

// The same URL pointing at another database.
std::string with_dbname(const std::string& url, const std::string& name) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos)
        throw std::runtime_error("KORVANE_TEST_PG_ADMIN_URL must be a postgresql:// URL");
    auto path = url.find('/', scheme + 3);
    auto query = url.find('?', scheme + 3);
    // A slash after the question mark belongs to a parameter, not to the path. So host?opt=/x has
    // no database part and becomes host/name?opt=/x, while host/old?opt=1 becomes host/name?opt=1.
    if (path == std::string::npos || (query != std::string::npos && query < path)) {
        auto end = query == std::string::npos ? url.size() : query;
        return url.substr(0, end) + "/" + name + url.substr(end);
    }
    auto end = query == std::string::npos ? url.size() : query;
    return url.substr(0, path + 1) + name + url.substr(end);
}

bool database_exists(pqxx::connection& c, const std::string& name) {
    pqxx::nontransaction tx(c);
    return !tx.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", name).empty();
}

// Builds the migrated template once per baseline text. It is migrated under
// a temporary name and renamed at the end, so a run that died half-way
// leaves nothing that looks finished.
std::string ensure_template(pqxx::connection& admin) {
    // Within a process the mutex and ready let later calls reuse the first success; between
    // processes the caller must hold the advisory lock. If building throws, ready stays empty and
    // the next call tries again.
    static std::mutex mu;
    static std::string ready;
    std::lock_guard guard(mu);
    if (!ready.empty()) return ready;

    std::string sums;
    for (const auto& m : db::embedded_migrations()) sums += db::migration_checksum(m.sql);
    // The name is a digest of the migrations' checksums in order, so changing, adding or
    // reordering a migration leads to a new template instead of a stale one. With the 17-character
    // prefix, 16 digits and _building it has 42 characters, inside PostgreSQL's 63-byte limit.
    const std::string name = "korvane_template_" + db::migration_checksum(sums).substr(0, 16);
    const std::string building = name + "_building";

    if (!database_exists(admin, name)) {
        // CREATE DATABASE and DROP DATABASE cannot run inside a transaction block, hence
        // nontransaction.
        pqxx::nontransaction tx(admin);
        tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(building) + " WITH (FORCE)");
        tx.exec("CREATE DATABASE " + tx.quote_name(building));
        {
            // The pool must be gone before the rename below, since PostgreSQL refuses to rename a
            // database that has sessions.
            auto pool = db::connect(with_dbname(admin_url(), building));
            db::migrate(*pool);
        }
        tx.exec("ALTER DATABASE " + tx.quote_name(building) + " RENAME TO " + tx.quote_name(name));
    }
    ready = name;
    return ready;
}

std::string unique_name() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::uniform_int_distribution<unsigned> dist(0, 0xffffff);
    // The longest result is 13 + 10 + 1 + 10 + 1 + 6 = 41 characters, so 64 bytes hold it.
    char buf[64];
    std::snprintf(buf, sizeof buf, "korvane_test_%d_%u_%06x", static_cast<int>(::getpid()),
                  counter.fetch_add(1), dist(rd));
    return buf;
}

}  // namespace

std::string ledger_all_pending() {
    const auto& all = db::embedded_migrations();
    // Lists at most five names: seven migrations a to g give 0 matched; 7 pending: a, b, c, d, e,
    // ... (2 more).
    std::string out = "0 matched; " + std::to_string(all.size()) + " pending: ";
    for (std::size_t i = 0; i < all.size() && i < 5; ++i) {
        if (i) out += ", ";
        out += all[i].name;
    }
    if (all.size() > 5) out += ", ... (" + std::to_string(all.size() - 5) + " more)";
    return out;
}

std::string ledger_all_applied() {
    return "all " + std::to_string(db::embedded_migrations().size()) +
           " embedded migrations applied exactly";
}

bool database_available() {
    return !admin_url().empty();
}

void make_baseline_only(db::Pool& pool) {
    const auto& baseline = db::embedded_migrations().front();
    pool.with_conn([&](pqxx::connection& c) {
        // One transaction covers the wipe, the schema and the ledger row, so a failure rolls back
        // to the previous contents.
        pqxx::work tx(c);
        tx.exec("DROP SCHEMA public CASCADE");
        tx.exec("CREATE SCHEMA public");
        tx.exec(
            "CREATE TABLE schema_migrations (name text PRIMARY KEY, checksum text NOT NULL, "
            "applied_at text NOT NULL DEFAULT '')");
        tx.exec(std::string(baseline.sql));
        tx.exec_params("INSERT INTO schema_migrations (name, checksum) VALUES ($1, $2)",
                       std::string(baseline.name), db::migration_checksum(baseline.sql));
        tx.commit();
    });
}

void load_baseline_rows(db::Pool& pool) {
    const std::string path = std::string(KORVANE_SOURCE_DIR) + "/tests/support/baseline_rows.sql";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    pool.with_conn([&](pqxx::connection& c) {
        pqxx::work tx(c);
        tx.exec(text.str());
        tx.commit();
    });
}

std::vector<std::string> baseline_tables(db::Pool& pool) {
    std::vector<std::string> out;
    pool.autocommit([&](pqxx::nontransaction& tx) {
        for (const auto& r : tx.exec("SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
                                     "AND tablename <> 'schema_migrations' ORDER BY tablename"))
            out.push_back(r[0].as<std::string>());
    });
    return out;
}

TestDatabase::TestDatabase() {
    if (!database_available())
        throw std::runtime_error("KORVANE_TEST_PG_ADMIN_URL is not set; no test PostgreSQL");
    pqxx::connection admin(admin_url());
    // Lives until the constructor ends, because cloning fails while another session is connected
    // to the template. Being declared after admin, it is destroyed while that connection still
    // exists.
    db::SessionAdvisoryLock lock(admin, kTemplateLockKey);
    const auto tmpl = ensure_template(admin);
    name_ = unique_name();
    pqxx::nontransaction(admin).exec("CREATE DATABASE " + admin.quote_name(name_) + " TEMPLATE " +
                                     admin.quote_name(tmpl));
    url_ = with_dbname(admin_url(), name_);
}

TestDatabase::~TestDatabase() {
    // Releases this object's share of the pool first; WITH (FORCE) then ends sessions that are
    // still open elsewhere. The drop runs from an admin connection because a session cannot drop
    // the database it is connected to.
    pool_.reset();
    try {
        pqxx::connection admin(admin_url());
        pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + admin.quote_name(name_) +
                                         " WITH (FORCE)");
    } catch (const std::exception&) {
        // A leftover database is harmless: the cluster is thrown away.
    }
}

db::PoolPtr TestDatabase::pool() {
    if (!pool_) pool_ = db::connect(url_);
    return pool_;
}

std::map<std::string, std::vector<std::string>> dump_public_tables(
    db::Pool& pool, const std::function<std::string(const std::string&)>& mask) {
    std::map<std::string, std::vector<std::string>> out;
    pool.autocommit([&](pqxx::nontransaction& tx) {
        for (const auto& t : tx.exec("SELECT tablename FROM pg_tables WHERE schemaname = 'public'"
                                     " ORDER BY tablename")) {
            const std::string name = t[0].as<std::string>();
            auto& rows = out[name];
            for (const auto& r :
                 tx.exec("SELECT to_jsonb(x)::text FROM " + tx.quote_name(name) + " x"))
                rows.push_back(mask(r[0].as<std::string>()));
            // Rows were masked before this sort, so their order cannot depend on an id or time
            // that mask hides.
            std::sort(rows.begin(), rows.end());
            if (rows.empty()) out.erase(name);
        }
    });
    return out;
}

}  // namespace testsupport
