#pragma once
// Warnings for Vesko client certificates that expire within 14 days or have
// expired, at most once a day per agent. The worker runs on a thread of its
// own: a pass at start, then one every hour.
#include <map>
#include <shared_mutex>
#include <string>

#include "runtime/app_state.hpp"
#include "core/time.hpp"

namespace lifecycle::agent_cert_expiry {

// When each agent was last warned; private to the worker, never stored.
class Memo {
  public:
    bool warned_after(const std::string& agent_id, core::TimePoint cutoff) const;
    void set(const std::string& agent_id, core::TimePoint at);

  private:
    mutable std::shared_mutex mu_;
    std::map<std::string, core::TimePoint> last_;
};

// One pass; throws when the certificates cannot be read.
void sweep_once(AppState& state, Memo& memo);

// Logs that the worker started, then runs it on a thread of its own.
void start(AppStatePtr state);

}  // namespace lifecycle::agent_cert_expiry
