/*
 * Tracks, per agent and under one mutex, whether commands wait and which were already published
 * again; a caller takes a mark from waiting(), works without the lock, then passes it to settle().
 */
#include "runtime/undelivered_commands.hpp"

void UndeliveredCommands::add(const std::string& agent_id) {
    std::lock_guard lock(mu_);
    auto& a = agents_[agent_id];
    a.waiting = true;
    ++a.mark;
}

std::optional<std::uint64_t> UndeliveredCommands::waiting(const std::string& agent_id) const {
    std::lock_guard lock(mu_);
    const auto it = agents_.find(agent_id);
    if (it == agents_.end() || !it->second.waiting) return std::nullopt;
    return it->second.mark;
}

bool UndeliveredCommands::first_republish(const std::string& agent_id,
                                          const std::string& command_id) {
    std::lock_guard lock(mu_);
    return agents_[agent_id].republished.insert(command_id).second;
}

void UndeliveredCommands::settle(const std::string& agent_id,
                                 const std::vector<std::string>& pending, std::uint64_t mark) {
    std::lock_guard lock(mu_);
    const auto it = agents_.find(agent_id);
    // An add() since waiting() has raised the mark, say from 3 to 4. Settling with 3 then changes
    // nothing, and the newer command stays waiting.
    if (it == agents_.end() || it->second.mark != mark) return;
    std::unordered_set<std::string> kept;
    for (const auto& id : pending)
        if (it->second.republished.count(id)) kept.insert(id);
    if (kept.empty()) {
        agents_.erase(it);
        return;
    }
    it->second.waiting = false;
    it->second.republished = std::move(kept);
}
