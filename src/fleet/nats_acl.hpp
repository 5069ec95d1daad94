#pragma once
// The NATS server's configuration file with one authorization user per
// active Vesko and the Ostrel's own user, and the pins of their live
// certificates, rebuilt from `agents`, `bindings` and `ca_certs` under one
// process-wide lock: whole, or after an enrollment from the last rewrite
// with the enrolled agent's entry put in.
//
// Threading: every rewrite holds REGENERATION_LOCK, granted in arrival
// order; callers block their thread while they wait (the work pool's).
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/base/pool.hpp"

namespace nats_acl {

struct AgentAclEntry {
    std::string agent_id;  // lower-case hyphenated
    std::string cert_cn;
    // The SHA-256 of its current certificate's SubjectPublicKeyInfo, hex;
    // none when no live certificate of the agent is on record.
    std::optional<std::string> pin;
};

// The SHA-256 of the certificate's SubjectPublicKeyInfo in lower-case hex,
// as nats-server's `pinned_certs` takes it; none for text that is no
// certificate.
std::optional<std::string> spki_pin(const std::string& cert_pem);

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

// Active agents ordered by cert_cn, newest enrollment first within one,
// each with the pin of the live certificate on its active binding.
std::vector<AgentAclEntry> fetch_active_agents(db::Pool& pool);
// The pins of the Ostrel's own live NATS client certificates (CN "ostrel",
// clientAuth) the CA recorded, and of the one KORVANE_VESKO_NATS_CLIENT_CERT
// names when the CA holds no row for it (issued before they were recorded).
std::vector<std::string> fetch_ostrel_pins(db::Pool& pool);
// The whole file text. Duplicate, invalid and reserved common names are
// left out with an ERROR line each. The `tls` block pins the Ostrel's
// certificates and each admitted agent's, so a revoked or superseded
// certificate no longer connects once nats-server reloads the file.
std::string render(const std::vector<AgentAclEntry>& entries,
                   const std::vector<std::string>& ostrel_pins = {});
// Writes a temporary file beside `path` and renames it over `path`.
void write_entries(const std::filesystem::path& path, const std::vector<AgentAclEntry>& entries,
                   const std::vector<std::string>& ostrel_pins = {});

// The held lock; released when destroyed.
class RegenerationLock {
  public:
    RegenerationLock(RegenerationLock&& other) noexcept : held_(other.held_) {
        other.held_ = false;
    }
    RegenerationLock(const RegenerationLock&) = delete;
    RegenerationLock& operator=(const RegenerationLock&) = delete;
    ~RegenerationLock();

    void regenerate(db::Pool& pool, const std::filesystem::path& path) const;
    // After `agent_id` enrolled: the entries this process last wrote to
    // `path` with that agent's put in, when they are still what the file
    // holds and of this database; else as regenerate.
    void regenerate_after_enrollment(db::Pool& pool, const std::filesystem::path& path,
                                     const std::string& agent_id) const;

  private:
    friend RegenerationLock acquire_regeneration_lock();
    RegenerationLock() = default;
    bool held_ = false;
};

RegenerationLock acquire_regeneration_lock();
// Takes the lock, loads the active agents and writes the file.
void regenerate(db::Pool& pool, const std::filesystem::path& path);
// Takes the lock and rewrites the file after `agent_id` enrolled.
void regenerate_after_enrollment(db::Pool& pool, const std::filesystem::path& path,
                                 const std::string& agent_id);

// The same on the rewriter's own thread, so that the enrollment's answer
// does not wait for it. Enrollments asked for while a rewrite runs are
// written together by the next one (one after-enrollment rewrite for one
// agent, a whole one for more); a failure is logged at ERROR
// "nats_acl: regeneration failed after enrollment" per agent.
void regenerate_after_enrollment_soon(db::PoolPtr pool, std::filesystem::path path,
                                      std::string agent_id);
// Returns once every rewrite asked for before the call was made or failed.
void wait_for_rewrites();

}  // namespace nats_acl
