#pragma once
// The agents that may hold commands which never reached them: a command
// published while the agent (or the Ostrel) was away from NATS is lost on
// the wire but stays pending in the store. When such an agent is next heard
// from, its pending commands are published again, once each.
//
// Kept in memory so that a heartbeat or a report costs one look-up here,
// and a query only for an agent with commands still to deliver.
//
// Threading: every member may be called from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class UndeliveredCommands {
  public:
    // The agent has a command stored as pending (ids in canonical form).
    void add(const std::string& agent_id);
    // When the agent waits: a mark of the latest add(), for settle().
    std::optional<std::uint64_t> waiting(const std::string& agent_id) const;
    // True once per command: the one time it is published again.
    bool first_republish(const std::string& agent_id, const std::string& command_id);
    // Nothing of the agent's is left to publish again, unless a command was
    // added since `mark`; `pending` are its commands still pending, the only
    // ones worth remembering as published again.
    void settle(const std::string& agent_id, const std::vector<std::string>& pending,
                std::uint64_t mark);

  private:
    struct Agent {
        bool waiting = false;
        std::uint64_t mark = 0;
        std::unordered_set<std::string> republished;
    };
    mutable std::mutex mu_;
    std::unordered_map<std::string, Agent> agents_;
};
