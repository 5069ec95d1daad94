#pragma once
// A PostgreSQL session advisory lock held for the life of the object.
//
// The lock belongs to the connection's session: keep the connection for as
// long as the object lives and run nothing else that ends the session.
#include <cstdint>

#include <pqxx/pqxx>

namespace db {

class SessionAdvisoryLock {
  public:
    // Blocks until the lock is granted.
    SessionAdvisoryLock(pqxx::connection& c, std::int64_t key) : c_(c), key_(key) {
        pqxx::nontransaction(c_).exec_params("SELECT pg_advisory_lock($1)", key_);
    }
    ~SessionAdvisoryLock() {
        // A broken connection has released the lock with its session.
        try {
            if (c_.is_open())
                pqxx::nontransaction(c_).exec_params("SELECT pg_advisory_unlock($1)", key_);
        } catch (const std::exception&) {
        }
    }
    SessionAdvisoryLock(const SessionAdvisoryLock&) = delete;
    SessionAdvisoryLock& operator=(const SessionAdvisoryLock&) = delete;

  private:
    pqxx::connection& c_;
    std::int64_t key_;
};

}  // namespace db
