/*
 * Looks up the identity row of an agent and creates it when it is missing. The read is a single
 * statement outside a transaction, while the creation needs one, because its lock must last from
 * the look-up to the commit. Both find the row by agent_id.
 */
#include "db/fleet/identities.hpp"

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "db/fleet/agents.hpp"

namespace db::identities {

std::optional<nlohmann::json> get_identity_by_agent_id(Pool& pool, const core::AgentId& agent_id) {
    const std::string& id = agent_id.str();
    return core::with_context("get_identity_by_agent_id", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<nlohmann::json> {
            auto r = tx.exec_params(
                "SELECT id, identity_type, name, description, agent_id, status, disabled_at, "
                "created_at, updated_at FROM identities WHERE agent_id = $1 LIMIT 1",
                id);
            if (r.empty()) return std::nullopt;
            nlohmann::json o = nlohmann::json::object();
            // Values are copied as PostgreSQL's text, whatever the column type, so the timestamps
            // become JSON strings too.
            for (const auto& f : r[0]) {
                if (f.is_null())
                    o[f.name()] = nullptr;
                else
                    o[f.name()] = f.as<std::string>();
            }
            return o;
        });
    });
}

std::string ensure_agent_identity(Pool& pool, const core::AgentId& agent_id,
                                  const std::string& name) {
    const std::string& id = agent_id.str();
    return pool.transaction([&](pqxx::work& tx) {
        // The lock must come before the look-up: a second caller waits here until the first
        // transaction ends, and its SELECT then sees the committed row. PostgreSQL frees the lock
        // at the end of the transaction. A hash collision between two agents only makes one wait
        // for the other.
        core::with_context("insert_identity: lock agent", [&] {
            tx.exec_params("SELECT pg_advisory_xact_lock(hashtextextended('identity:' || $1, 0))",
                           id);
        });
        auto existing = core::with_context("get_identity_by_agent_id", [&] {
            return tx.exec_params("SELECT id::text FROM identities WHERE agent_id = $1 LIMIT 1", id);
        });
        // An existing row wins as it stands: the name passed in is not written to it.
        if (!existing.empty()) return existing[0][0].as<std::string>();
        const std::string identity = core::new_uuid_v4();
        const std::string now = agents::now_iso();
        core::with_context("insert_identity", [&] {
            tx.exec_params(
                "INSERT INTO identities (id, identity_type, name, description, agent_id, status, "
                "created_at, updated_at) VALUES ($1::uuid, 'agent', $2, NULL, $3::uuid, 'active', "
                "$4, $4)",
                identity, name, id, now);
        });
        return identity;
    });
}

}  // namespace db::identities
