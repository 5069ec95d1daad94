#pragma once
// An agent's declared endpoints (host name and port, mirrored from its
// targets file with every report) and the declaration gate: whether a
// Vesko's sighting may create inventory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/id.hpp"
#include "db/base/pool.hpp"

namespace db::declared_targets {

// One line of a targets file: none for a blank line, a "#" comment or a line
// with a control character; else the lower-cased host name and the port
// after the last ":" when that is a decimal 1..65535, otherwise the whole
// line with 443. Never fails.
std::optional<std::pair<std::string, std::int32_t>> parse_line(std::string_view line);

// Replaces the agent's declarations with the parsed lines and, for each
// declared host name this agent holds (or nobody holds), recomputes its
// public ports from the declarations of the endpoints' holders, and retracts this agent's servings
// of the name on ports it no longer declares (other agents' servings, and servings an active
// renewal points at, stay). One transaction; logs nothing.
void replace_for_agent(Pool& pool, const core::AgentId& agent_id,
                       const std::vector<std::string>& lines);

std::vector<std::pair<std::string, std::int32_t>> list_for_agent(Exec ex,
                                                                 const std::string& agent_id);
// Declarations of the (lower-cased) name by active agents: (agent id, port).
std::vector<std::pair<std::string, std::int32_t>> declarations_for_hostname(
    Exec ex, const std::string& hostname);

// The declaration gate for one agent and a set of host names, looked up
// once (one statement) and then answered from memory. After a failed
// lookup every question answers no and logs its host, port, agent and the
// cause; in a batch it spoils the batch.
class Gate {
  public:
    static Gate load(Exec ex, const std::string& agent_id, const std::vector<std::string>& hosts);
    // The gates of several agents, (agent id, hosts) each, in one statement.
    static std::vector<Gate> load_all(
        Exec ex, const std::vector<std::pair<std::string, std::vector<std::string>>>& agents);
    // For a host name that was among those loaded.
    bool may_mint(std::string_view host, std::int32_t port) const;

  private:
    std::string agent_;
    std::optional<std::string> refused_;  // the failed lookup's error
    std::vector<std::pair<std::string, std::int32_t>> own_;
    // Canonical name -> (agent id, port) of its declarations by active agents.
    std::vector<std::pair<std::string, std::pair<std::string, std::int32_t>>> others_;
};

// Never fails: a failed lookup is logged and answers no.
bool observation_may_mint(Exec ex, std::string_view host, std::int32_t port,
                          const std::string& agent_id);

}  // namespace db::declared_targets
