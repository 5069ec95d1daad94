/*
 * Parses agent ids for enrollment and revokes an agent's open re-enrollment tokens in one UPDATE,
 * which skips tokens already revoked, so a repeat call keeps their first revocation time and
 * returns 0.
 */
#include "db/enrollment.hpp"

#include "core/error.hpp"
#include "db/ids.hpp"

namespace db::enrollment {

std::string parse_agent_id(const std::string& text) {
    return parse_kind_id("agent", text);
}

std::size_t revoke_agent_reenroll_tokens_v2(Pool& pool, const std::string& agent_id,
                                            const std::string& now) {
    // Parsed before with_context, so a malformed id is reported without the step name.
    const auto id = parse_agent_id(agent_id);
    return core::with_context("revoke_agent_reenroll_tokens_v2", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return static_cast<std::size_t>(
                tx.exec_params("UPDATE enrollment_tokens_v2 SET revoked_at = $1 WHERE agent_id = "
                               "$2 AND purpose = 're_enroll' AND revoked_at IS NULL",
                               now, id)
                    .affected_rows());
        });
    });
}

}  // namespace db::enrollment
