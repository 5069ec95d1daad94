#pragma once
// The PostgreSQL connection pool.
//
// Threading: check-out blocks until a connection is free, so only call it
// from the work pool, never from an I/O thread. A connection that failed
// while leased is dropped and reopened lazily on the next check-out.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "core/error.hpp"

namespace db {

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
        return std::forward<F>(fn)(lease.conn());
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

    const std::string& url() const { return url_; }
    std::size_t max_size() const { return max_size_; }

    // A leased connection, returned to the pool on destruction.
    class Lease {
      public:
        explicit Lease(Pool& pool);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        pqxx::connection& conn() { return *conn_; }

      private:
        Pool& pool_;
        std::unique_ptr<pqxx::connection> conn_;
    };

  private:
    Pool(std::string url, std::size_t max_size);
    std::unique_ptr<pqxx::connection> acquire();
    void release(std::unique_ptr<pqxx::connection> c);

    std::string url_;
    std::size_t max_size_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<pqxx::connection>> idle_;
    std::size_t open_ = 0;
};

using PoolPtr = std::shared_ptr<Pool>;

// Opens the shared pool (up to Pool::kDefaultSize connections). A failure
// names neither the URL nor its password.
PoolPtr connect(const std::string& url);

}  // namespace db
