#include "db/base/pool.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/request_path.hpp"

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

using Clock = std::chrono::steady_clock;

// A database that hangs (a frozen host, a partition that drops packets)
// must read as an outage: connecting is bounded, and the kernel gives up
// on a peer that stops acknowledging or answering keepalives.
std::string with_time_outs(const std::string& url) {
    return with_url_params(url, {{"connect_timeout", "5"},
                                 {"keepalives", "1"},
                                 {"keepalives_idle", "10"},
                                 {"keepalives_interval", "5"},
                                 {"keepalives_count", "3"},
                                 {"tcp_user_timeout", "20000"}});
}

// The statement time-out of request-path work, in milliseconds; none elsewhere.
std::string statement_timeout_sql(bool bounded) {
    return bounded ? "SET statement_timeout = " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            kRequestStatementTimeout)
                                            .count())
                   : std::string("SET statement_timeout = 0");
}

// Request-path leases whose server has sent nothing for kRequestCut are cut
// off (their socket shut down), so the statement fails with a broken
// connection. The server's own statement time-out cannot help a server
// that is stopped, and on loopback the kernel keeps acknowledging for it.
class Watchdog {
  public:
    static Watchdog& get() {
        static Watchdog* w = new Watchdog();  // its thread lives as long as the process
        return *w;
    }
    // `outages` counts the cuts (the pool's connect_failures).
    std::uint64_t watch(int fd, std::atomic<std::uint64_t>* outages) {
        std::lock_guard lock(mu_);
        const auto id = next_++;
        watched_.emplace(id, Watched{fd, Clock::now(), outages});
        return id;
    }
    void unwatch(std::uint64_t id) {
        std::lock_guard lock(mu_);
        watched_.erase(id);
    }

  private:
    struct Watched {
        int fd;
        Clock::time_point since;
        std::atomic<std::uint64_t>* outages;
    };
    Watchdog() {
        std::thread([this] { run(); }).detach();
    }
    // How long the server has sent nothing on this socket; the whole lease
    // where the socket cannot tell (not TCP).
    static std::chrono::milliseconds silent(const Watched& w, Clock::time_point now) {
        const auto lease = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.since);
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(w.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return lease;
        return std::min(lease, std::chrono::milliseconds(info.tcpi_last_data_recv));
    }
    void run() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            std::lock_guard lock(mu_);
            const auto now = Clock::now();
            for (auto it = watched_.begin(); it != watched_.end();) {
                if (now - it->second.since >= kRequestCut &&
                    silent(it->second, now) >= kRequestCut) {
                    ::shutdown(it->second.fd, SHUT_RDWR);
                    if (it->second.outages) ++*it->second.outages;
                    it = watched_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    std::mutex mu_;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, Watched> watched_;
};

// A socket watched for as long as it lives, when `on`.
class WatchScope {
  public:
    WatchScope(bool on, int fd, std::atomic<std::uint64_t>* outages)
        : id_(on ? Watchdog::get().watch(fd, outages) : 0) {}
    ~WatchScope() {
        if (id_) Watchdog::get().unwatch(id_);
    }
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

  private:
    std::uint64_t id_;
};

// Only cached statements are prepared, and they are OLTP statements whose
// plan does not hinge on the values: plan them once, generically, instead
// of letting the server plan them again on most calls.
std::unique_ptr<pqxx::connection> open(const std::string& url, bool bounded,
                                       std::atomic<std::uint64_t>* outages) {
    auto c = std::make_unique<pqxx::connection>(with_time_outs(url));
    {
        // Its first statements are watched like any request-path lease.
        const WatchScope watched(bounded, c->sock(), outages);
        pqxx::nontransaction tx(*c);
        tx.exec("SET plan_cache_mode = force_generic_plan");
        if (bounded) tx.exec(statement_timeout_sql(true));
    }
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
        auto first = open(url, false, nullptr);
        pool->idle_.push_back({std::move(first), false});
        pool->open_ = 1;
    } catch (const std::exception& e) {
        throw connect_error(e, url);
    }
    register_pool(pool);
    return pool;
}

Pool::Leased Pool::acquire(bool bounded) {
    std::unique_lock lock(mu_);
    const auto give_up = Clock::now() + kRequestCut;
    for (;;) {
        if (!idle_.empty()) {
            // One whose statement time-out is already the one wanted, if any.
            auto pick = idle_.end() - 1;
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
                if (it->bounded == bounded) {
                    pick = std::next(it).base();
                    break;
                }
            Idle c = std::move(*pick);
            idle_.erase(pick);
            const auto generation = generation_;
            lock.unlock();
            const bool alive = c.conn && still_connected(*c.conn);
            if (alive && c.bounded != bounded) {
                try {
                    const WatchScope watched(bounded, c.conn->sock(), &connect_failures_);
                    pqxx::nontransaction(*c.conn).exec(statement_timeout_sql(bounded));
                } catch (const std::exception&) {
                    c.conn.reset();
                    lock.lock();
                    --open_;
                    ++connect_failures_;
                    cv_.notify_one();
                    throw core::Error("the database did not answer", core::ErrorKind::unavailable);
                }
            }
            if (alive) return {std::move(c.conn), generation, bounded};
            c.conn.reset();  // closed outside the lock
            lock.lock();
            --open_;
            continue;
        }
        if (open_ < max_size_) {
            ++open_;
            const auto generation = generation_;
            lock.unlock();
            try {
                return {open(url_, bounded, &connect_failures_), generation, bounded};
            } catch (const std::exception& e) {
                lock.lock();
                --open_;
                ++connect_failures_;
                cv_.notify_one();
                throw connect_error(e, url_);
            }
        }
        // Request-path work does not wait for a connection longer than it
        // would wait for a statement.
        if (!bounded) {
            cv_.wait(lock);
        } else if (cv_.wait_until(lock, give_up) == std::cv_status::timeout) {
            ++connect_failures_;
            throw core::Error("no database connection came free in time",
                              core::ErrorKind::unavailable);
        }
    }
}

void Pool::release(std::unique_ptr<pqxx::connection> c, std::uint64_t generation, bool bounded) {
    std::unique_lock lock(mu_);
    if (c && c->is_open() && generation == generation_) {
        idle_.push_back({std::move(c), bounded});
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
        for (auto& i : idle_) closing.push_back(std::move(i.conn));
        idle_.clear();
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
    auto leased = pool.acquire(core::on_request_path());
    conn_ = std::move(leased.conn);
    generation_ = leased.generation;
    bounded_ = leased.bounded;
    if (bounded_) watched_ = Watchdog::get().watch(conn_->sock(), &pool.connect_failures_);
}

Pool::Lease::~Lease() {
    if (watched_ != 0) Watchdog::get().unwatch(watched_);
    pool_.release(std::move(conn_), generation_, bounded_);
}

[[noreturn]] void Pool::Lease::rethrow_outage() {
    ++pool_.connect_failures_;
    try {
        throw;
    } catch (const pqxx::broken_connection& e) {
        throw core::Error(e.what(), core::ErrorKind::unavailable)
            .with_context("the database did not answer in time");
    } catch (const pqxx::sql_error& e) {
        throw core::Error(e.what(), core::ErrorKind::unavailable)
            .with_context("the database did not answer in time");
    }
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
