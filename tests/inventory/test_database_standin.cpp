// Stand-in for the shared test database fixture until it lands on main.
// The definitions are weak so that the shared fixture, once linked, wins.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pqxx/pqxx>

#include "support/database.hpp"

namespace db::embedded {
extern const std::string_view baseline_sql;
}

namespace testsupport {

namespace {

std::string admin_url() {
    const char* u = std::getenv("KORVANE_TEST_PG_ADMIN_URL");
    return u ? u : "";
}

// Replaces what lies between the last slash and the query string: "h/postgres?a=1" with the name
// "inv_5_0" becomes "h/inv_5_0?a=1".
std::string with_dbname(const std::string& url, const std::string& name) {
    auto slash = url.rfind('/');
    auto q = url.find('?', slash);
    return url.substr(0, slash + 1) + name + (q == std::string::npos ? "" : url.substr(q));
}

std::once_flag template_once;
std::string template_name;
std::atomic<int> counter{0};

void make_template() {
    template_name = "inv_tpl_" + std::to_string(::getpid());
    pqxx::connection admin(admin_url());
    // PostgreSQL refuses CREATE and DROP DATABASE inside a transaction block, hence nontransaction
    // here and below.
    pqxx::nontransaction tx(admin);
    tx.exec("DROP DATABASE IF EXISTS " + template_name);
    tx.exec("CREATE DATABASE " + template_name);
    // This connection must be closed by the time a test database is copied, as PostgreSQL will not
    // copy a template that has other sessions; it ends with the function.
    pqxx::connection t(with_dbname(admin_url(), template_name));
    pqxx::nontransaction ttx(t);
    ttx.exec(std::string(db::embedded::baseline_sql));
}

}  // namespace

__attribute__((weak)) bool database_available() {
    return !admin_url().empty();
}

__attribute__((weak)) TestDatabase::TestDatabase() {
    if (!database_available()) throw std::runtime_error("no test PostgreSQL configured");
    // The baseline is loaded once per process and then copied. If loading throws, the flag stays
    // unset and the next test database tries again.
    std::call_once(template_once, make_template);
    name_ = "inv_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    pqxx::connection admin(admin_url());
    pqxx::nontransaction tx(admin);
    tx.exec("DROP DATABASE IF EXISTS " + name_);
    tx.exec("CREATE DATABASE " + name_ + " TEMPLATE " + template_name);
    url_ = with_dbname(admin_url(), name_);
}

__attribute__((weak)) TestDatabase::~TestDatabase() {
    pool_.reset();
    // A destructor must not throw, so a failed drop is ignored.
    try {
        pqxx::connection admin(admin_url());
        pqxx::nontransaction tx(admin);
        // FORCE ends sessions still open through copies of the pool held elsewhere.
        tx.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
}

__attribute__((weak)) db::PoolPtr TestDatabase::pool() {
    // Connects on first use; later calls share the same pool.
    if (!pool_) pool_ = db::Pool::connect(url_);
    return pool_;
}

}  // namespace testsupport
