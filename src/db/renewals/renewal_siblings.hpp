#pragma once
// Renewals in flight on one Vesko for another endpoint than the given one.
#include <cstdint>
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace db::renewals {

struct SiblingRenewal {
    std::string id;
    std::optional<std::string> hostname;
    std::string status;
};

// One renewal (any) of a serving of the agent whose (hostname, port)
// differs from the given pair and that is pending, queued, in_progress,
// issued or installed, or verified while a deployment awaits verification.
// Context "active_sibling_renewal_on_agent".
std::optional<SiblingRenewal> active_sibling_renewal_on_agent(Pool& pool, const std::string& agent_id,
                                                              const std::string& hostname,
                                                              std::int32_t port);

}  // namespace db::renewals
