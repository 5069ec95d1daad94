#pragma once
// The NATS server's configuration file with one authorization user per
// active Vesko and the Ostrel's own user, rebuilt whole from `agents` under
// one process-wide lock.
//
// Threading: every rewrite holds REGENERATION_LOCK, granted in arrival
// order; callers block their thread while they wait (the work pool's).
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "db/pool.hpp"

namespace nats_acl {

struct AgentAclEntry {
    std::string agent_id;  // lower-case hyphenated
    std::string cert_cn;
};

// A mutual-exclusion lock that grants waiters in the order they arrived.
class FairMutex {
  public:
    void lock();
    void unlock();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// The one lock around every rewrite of the file.
FairMutex& regeneration_mutex();

// Active agents ordered by cert_cn, newest enrollment first within one.
std::vector<AgentAclEntry> fetch_active_agents(db::Pool& pool);
// The whole file text. Duplicate, invalid and reserved common names are
// left out with an ERROR line each.
std::string render(const std::vector<AgentAclEntry>& entries);
// Writes a temporary file beside `path` and renames it over `path`.
void write_entries(const std::filesystem::path& path, const std::vector<AgentAclEntry>& entries);

// The held lock; released when destroyed.
class RegenerationLock {
  public:
    RegenerationLock(RegenerationLock&& other) noexcept : held_(other.held_) { other.held_ = false; }
    RegenerationLock(const RegenerationLock&) = delete;
    RegenerationLock& operator=(const RegenerationLock&) = delete;
    ~RegenerationLock();

    void regenerate(db::Pool& pool, const std::filesystem::path& path) const;

  private:
    friend RegenerationLock acquire_regeneration_lock();
    RegenerationLock() = default;
    bool held_ = false;
};

RegenerationLock acquire_regeneration_lock();
// Takes the lock, loads the active agents and writes the file.
void regenerate(db::Pool& pool, const std::filesystem::path& path);

}  // namespace nats_acl
