#pragma once
// The PostgreSQL connection pool.
//
// Threading: check-out blocks until a connection is free, so only call it
// from the work pool, never from an I/O thread. On the request path
// (core/request_path) a check-out waits at most kRequestCut for a
// connection, statements have kRequestStatementTimeout, and a lease whose
// server sends nothing for kRequestCut is cut off; each of these fails as
// core::ErrorKind::unavailable. Elsewhere nothing is bounded but the
// connect time-out and the TCP keepalives every connection has. A connection that failed
// while leased is dropped and reopened lazily on the next check-out; an idle
// one whose server went away meanwhile (a restart) is found and replaced at
// check-out, before any statement is sent on it. A statement that may have
// reached the server is never sent again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "core/error.hpp"
#include "db/base/id_param.hpp"

namespace db {

inline constexpr std::chrono::milliseconds kRequestStatementTimeout{10000};
inline constexpr std::chrono::milliseconds kRequestCut{12000};

class Pool : public std::enable_shared_from_this<Pool> {
  public:
    static constexpr std::size_t kDefaultSize = 10;

    // Opens the first connection at once so that a bad URL fails here.
    static std::shared_ptr<Pool> connect(const std::string& url,
                                         std::size_t max_size = kDefaultSize);

    // Runs fn with a leased connection (autocommit unless fn opens a transaction).
    template <class F>
    decltype(auto) with_conn(F&& fn) {
        Lease lease(*this);
        try {
            return std::forward<F>(fn)(lease.conn());
        } catch (const pqxx::broken_connection&) {
            if (lease.bounded()) lease.rethrow_outage();
            throw;
        } catch (const pqxx::sql_error& e) {
            // 57014: the statement time-out cancelled it.
            if (lease.bounded() && e.sqlstate() == "57014") lease.rethrow_outage();
            throw;
        }
    }

    // Runs fn inside one transaction; commits when fn returns, rolls back on throw.
    template <class F>
    decltype(auto) transaction(F&& fn) {
        return with_conn([&](pqxx::connection& c) -> decltype(auto) {
            pqxx::work tx(c);
            if constexpr (std::is_void_v<decltype(fn(tx))>) {
                fn(tx);
                tx.commit();
            } else {
                decltype(auto) result = fn(tx);
                tx.commit();
                return result;
            }
        });
    }

    // One statement outside any transaction.
    template <class F>
    decltype(auto) autocommit(F&& fn) {
        return with_conn([&](pqxx::connection& c) -> decltype(auto) {
            pqxx::nontransaction tx(c);
            return fn(tx);
        });
    }

    // True when the database answers a trivial statement now; for work
    // that must tell an outage from a failure of its own.
    bool answers();

    const std::string& url() const { return url_; }
    std::size_t max_size() const { return max_size_; }
    // How many connections could not be opened so far, with the
    // request-path statements cut off or timed out and the waits for a
    // connection given up: work that swallows its statements' failures can
    // tell whether the database went away.
    std::uint64_t connect_failures() const { return connect_failures_.load(); }

    // Drops every connection: idle ones now, leased ones when they come
    // back. Statements prepared on them (cached) then never run again, as
    // they must not once a restore has re-created the tables and types
    // they were planned against.
    void drop_connections();

    // A leased connection, returned to the pool on destruction.
    class Lease {
      public:
        explicit Lease(Pool& pool);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        pqxx::connection& conn() { return *conn_; }
        bool bounded() const { return bounded_; }
        // Inside a catch of a broken connection or a cancelled statement:
        // counts it with connect_failures and throws it again as an outage
        // (core::ErrorKind::unavailable).
        [[noreturn]] void rethrow_outage();

      private:
        Pool& pool_;
        std::unique_ptr<pqxx::connection> conn_;
        std::uint64_t generation_ = 0;
        bool bounded_ = false;
        std::uint64_t watched_ = 0;  // its place with the watchdog (none: 0)
    };

  private:
    struct Leased {
        std::unique_ptr<pqxx::connection> conn;
        std::uint64_t generation = 0;  // the one it belongs to
        bool bounded = false;          // its statement time-out is the request path's
    };
    struct Idle {
        std::unique_ptr<pqxx::connection> conn;
        bool bounded = false;
    };
    Pool(std::string url, std::size_t max_size);
    Leased acquire(bool bounded);
    void release(std::unique_ptr<pqxx::connection> c, std::uint64_t generation, bool bounded);

    std::string url_;
    std::size_t max_size_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Idle> idle_;
    std::size_t open_ = 0;
    std::atomic<std::uint64_t> connect_failures_{0};
    // Bumped by drop_connections; a connection of an older one is closed
    // when it is returned.
    std::uint64_t generation_ = 0;
};

using PoolPtr = std::shared_ptr<Pool>;

// drop_connections on every pool of the process (the shared one and the
// report intake's own alike).
void drop_all_pooled_connections();

// One transaction shared by a run of store calls, so that they cost one
// commit and one check-out. A failed statement spoils the whole run: the
// caller rolls it back and redoes the work statement by statement.
class Batch {
  public:
    explicit Batch(pqxx::transaction_base& tx) : tx_(tx) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    bool failed() const { return failed_; }

  private:
    friend class Exec;
    pqxx::transaction_base& tx_;
    bool failed_ = false;
};

// Where a store function runs its statements: one autocommit statement per
// call on a pooled connection, or inside a caller's batch.
class Exec {
  public:
    Exec(Pool& pool) : pool_(&pool) {}      // NOLINT: a pool is the usual executor
    Exec(Batch& batch) : batch_(&batch) {}  // NOLINT

    template <class F>
    auto run(F&& fn) -> std::invoke_result_t<F&, pqxx::transaction_base&> {
        if (!batch_)
            return pool_->autocommit([&](pqxx::nontransaction& tx) {
                return fn(static_cast<pqxx::transaction_base&>(tx));
            });
        // Statements after a failure would only be refused by the server.
        if (batch_->failed_) throw core::Error("batch abandoned after a failed statement");
        try {
            return fn(batch_->tx_);
        } catch (const pqxx::failure&) {
            batch_->failed_ = true;
            throw;
        }
    }

    // Several statements that must commit together: their own transaction,
    // or simply part of the caller's batch.
    template <class F>
    auto atomically(F&& fn) -> std::invoke_result_t<F&, pqxx::transaction_base&> {
        if (batch_) return run(fn);
        return pool_->transaction(
            [&](pqxx::work& tx) { return fn(static_cast<pqxx::transaction_base&>(tx)); });
    }

    // Takes transaction locks on these names, all at once and in one global
    // order, so that batches touching the same rows queue instead of
    // deadlocking. Outside a batch no lock outlives its statement: nothing to do.
    void lock_in_order(const std::vector<std::string>& names);
    void lock_in_order(const std::vector<std::string_view>& names);

    // True once a statement of the batch failed; best-effort callers must
    // then let the failure through instead of going on.
    bool abandoned() const { return batch_ && batch_->failed_; }
    // True inside a caller's batch, where any failed statement makes the
    // whole batch run again statement by statement.
    bool in_batch() const { return batch_ != nullptr; }

  private:
    Pool* pool_ = nullptr;
    Batch* batch_ = nullptr;
};

// A transaction whose BEGIN takes these transaction locks too, in the order
// Exec::lock_in_order takes them: one round trip for both. Should the locks
// fail, the transaction is rolled back before the failure goes on.
class LockingWork : public pqxx::internal::basic_transaction {
  public:
    LockingWork(pqxx::connection_base& c, const std::vector<std::string_view>& names);
    ~LockingWork() noexcept override;

  private:
    void do_begin() override;
    std::string begin_;
};

// Runs fn and ignores its failure, as a best-effort write does, unless the
// failure spoiled the caller's batch.
template <class F>
bool best_effort(const Exec& ex, F&& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception&) {
        if (ex.abandoned()) throw;
        return false;
    }
}

// Runs fn once inside one transaction; when any statement of it fails (or
// the commit does), rolls back and runs fn again with one autocommit
// statement per call, so that a bad item costs only itself. Returns the
// failure that made it go statement by statement, if any.
template <class F>
std::optional<std::string> batched(Pool& pool, F&& fn) {
    std::optional<std::string> failure;
    try {
        failure = pool.with_conn([&](pqxx::connection& c) -> std::optional<std::string> {
            pqxx::work tx(c);
            Batch batch(tx);
            try {
                fn(Exec(batch));
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            if (batch.failed()) return std::string("a statement failed");
            tx.commit();
            return std::nullopt;
        });
        if (!failure) return std::nullopt;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    fn(Exec(pool));
    return failure;
}

// The name a statement is prepared under: a digest of its text, so that any
// constant statement can be cached per connection without a registry.
std::string cached_statement_name(std::string_view sql);

// Runs sql as tx.exec_params would, as a statement prepared once per
// connection: a hot statement is then parsed and planned once instead of on
// every call. Only for constant SQL text (values always go in as parameters).
template <class... Args>
pqxx::result cached(pqxx::transaction_base& tx, const std::string& sql, Args&&... args) {
    const std::string name = cached_statement_name(sql);
    tx.conn().prepare(name, sql);  // nothing to do once defined with this text
    return tx.exec_prepared(name, std::forward<Args>(args)...);
}

// Opens the shared pool (up to Pool::kDefaultSize connections). A failure
// names neither the URL nor its password.
PoolPtr connect(const std::string& url);

}  // namespace db
