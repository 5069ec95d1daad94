#include "db/base/pool.hpp"

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "db/base/store_support.hpp"
#include "db/base/url.hpp"

namespace db {
namespace {

// libpq may echo parts of a malformed connection string; the URL itself is
// never put into the text and any password it holds is blanked out.
core::Error connect_error(const std::exception& e, const std::string& url) {
    return core::Error(redact_url_secrets(e.what(), url), core::ErrorKind::unavailable)
        .with_context("connect to PostgreSQL");
}

// Only cached statements are prepared, and they are OLTP statements whose
// plan does not hinge on the values: plan them once, generically, instead
// of letting the server plan them again on most calls.
std::unique_ptr<pqxx::connection> open(const std::string& url) {
    auto c = std::make_unique<pqxx::connection>(url);
    pqxx::nontransaction tx(*c);
    tx.exec("SET plan_cache_mode = force_generic_plan");
    return c;
}

// An idle connection has nothing to read: a server that restarted or ended
// the session has sent its last words and closed the socket, which libpq
// sees only on the next statement. Anything waiting on an idle connection
// (those words, or a rare unasked notice) retires it before any statement
// is sent on it; a new connection costs little.
bool still_connected(pqxx::connection& c) {
    if (!c.is_open()) return false;
    pollfd p{};
    p.fd = c.sock();
    if (p.fd < 0) return false;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
}

// Every pool made by Pool::connect, for drop_all_pooled_connections.
struct Registry {
    std::mutex mu;
    std::vector<std::weak_ptr<Pool>> pools;
};

Registry& registry() {
    static Registry r;
    return r;
}

void register_pool(const std::shared_ptr<Pool>& pool) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::erase_if(r.pools, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
    r.pools.push_back(pool);
}

}  // namespace

Pool::Pool(std::string url, std::size_t max_size) : url_(std::move(url)), max_size_(max_size) {}

std::shared_ptr<Pool> Pool::connect(const std::string& url, std::size_t max_size) {
    std::shared_ptr<Pool> pool(new Pool(url, max_size == 0 ? 1 : max_size));
    try {
        auto first = open(url);
        pool->idle_.push_back(std::move(first));
        pool->open_ = 1;
    } catch (const std::exception& e) {
        throw connect_error(e, url);
    }
    register_pool(pool);
    return pool;
}

std::pair<std::unique_ptr<pqxx::connection>, std::uint64_t> Pool::acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            const auto generation = generation_;
            lock.unlock();
            const bool alive = c && still_connected(*c);
            if (alive) return {std::move(c), generation};
            c.reset();  // closed outside the lock
            lock.lock();
            --open_;
            continue;
        }
        if (open_ < max_size_) {
            ++open_;
            const auto generation = generation_;
            lock.unlock();
            try {
                return {open(url_), generation};
            } catch (const std::exception& e) {
                lock.lock();
                --open_;
                ++connect_failures_;
                cv_.notify_one();
                throw connect_error(e, url_);
            }
        }
        cv_.wait(lock);
    }
}

void Pool::release(std::unique_ptr<pqxx::connection> c, std::uint64_t generation) {
    std::unique_lock lock(mu_);
    if (c && c->is_open() && generation == generation_) {
        idle_.push_back(std::move(c));
        cv_.notify_one();
        return;
    }
    --open_;
    cv_.notify_one();
    lock.unlock();
    c.reset();  // closed outside the lock
}

bool Pool::answers() {
    try {
        autocommit([](pqxx::nontransaction& tx) { tx.exec("SELECT 1"); });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void Pool::drop_connections() {
    std::vector<std::unique_ptr<pqxx::connection>> closing;
    {
        std::lock_guard lock(mu_);
        ++generation_;
        closing.swap(idle_);
        open_ -= closing.size();
        cv_.notify_all();
    }
}

void drop_all_pooled_connections() {
    std::vector<std::shared_ptr<Pool>> pools;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        for (const auto& weak : r.pools)
            if (auto p = weak.lock()) pools.push_back(std::move(p));
    }
    for (const auto& p : pools) p->drop_connections();
}

PoolPtr connect(const std::string& url) {
    return Pool::connect(url);
}

Pool::Lease::Lease(Pool& pool) : pool_(pool) {
    auto [conn, generation] = pool.acquire();
    conn_ = std::move(conn);
    generation_ = generation;
}

Pool::Lease::~Lease() {
    pool_.release(std::move(conn_), generation_);
}

std::string cached_statement_name(std::string_view sql) {
    // Stable for the life of the process, which is all a connection's
    // statement names need; a collision would only make the prepare fail.
    const std::size_t h = std::hash<std::string_view>{}(sql);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "k_";
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(h >> shift) & 0xF];
    return name;
}

void Exec::lock_in_order(const std::vector<std::string>& names) {
    lock_in_order(std::vector<std::string_view>(names.begin(), names.end()));
}

namespace {
// Locks on the names in the array, one global order (their hashes).
std::string lock_sql(std::string_view names) {
    return "SELECT count(pg_advisory_xact_lock(h)) FROM (SELECT DISTINCT hashtextextended(n, 0)"
           " AS h FROM unnest(" +
           std::string(names) + "::text[]) AS n ORDER BY h) AS l";
}
}  // namespace

void Exec::lock_in_order(const std::vector<std::string_view>& names) {
    if (!batch_ || names.empty()) return;
    run([&](pqxx::transaction_base& tx) {
        static const std::string sql = lock_sql("$1");
        cached(tx, sql, store_support::text_array(names));
    });
}

LockingWork::LockingWork(pqxx::connection_base& c, const std::vector<std::string_view>& names)
    : namedclass{"LockingWork"},
      basic_transaction(c, pqxx::isolation_traits<pqxx::read_committed>::name(), pqxx::read_write),
      begin_(names.empty() ? std::string("BEGIN")
                           : "BEGIN; " + lock_sql(c.quote(store_support::text_array(names)))) {
    Begin();
}

LockingWork::~LockingWork() noexcept {
    End();
}

void LockingWork::do_begin() {
    try {
        direct_exec(begin_.c_str());
    } catch (...) {
        // The BEGIN went in before the locks failed: the session is left in
        // an aborted transaction, which no later user of it must find.
        try {
            direct_exec("ROLLBACK");
        } catch (...) {
            conn().disconnect();
        }
        throw;
    }
}

}  // namespace db
