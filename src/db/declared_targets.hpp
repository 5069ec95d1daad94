#pragma once
// The declaration gate: whether a Vesko's sighting may create inventory.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace db::declared_targets {

std::vector<std::pair<std::string, std::int32_t>> list_for_agent(Pool& pool,
                                                                 const std::string& agent_id);
// Declarations of the (lower-cased) name by active agents: (agent id, port).
std::vector<std::pair<std::string, std::int32_t>> declarations_for_hostname(
    Pool& pool, const std::string& hostname);
// Never fails: a failed lookup is logged and answers yes.
bool observation_may_mint(Pool& pool, std::string_view host, std::int32_t port,
                          const std::string& agent_id);

}  // namespace db::declared_targets
