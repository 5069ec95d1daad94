#pragma once
// Enrollment tokens (`enrollment_tokens_v2`): the parts that agent
// suspension needs.
#include <string>

#include "db/pool.hpp"

namespace db::enrollment {

std::string parse_agent_id(const std::string& text);
// Sets revoked_at on the agent's unrevoked "re_enroll" tokens; returns how
// many. Context "revoke_agent_reenroll_tokens_v2".
std::size_t revoke_agent_reenroll_tokens_v2(Pool& pool, const std::string& agent_id,
                                            const std::string& now);

}  // namespace db::enrollment
