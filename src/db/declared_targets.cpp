/*
 * Decides whether an agent's sighting of a host and port may create inventory, from the targets
 * agents have declared. The gate asks list_for_agent first, and an agent with declarations of its
 * own is judged by them alone. Otherwise it asks declarations_for_hostname who has claimed the
 * name. Both lookups are single autocommit reads, so the two answers do not share a snapshot.
 */
#include "db/declared_targets.hpp"

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/store_support.hpp"

namespace db::declared_targets {

namespace ss = db::store_support;

std::vector<std::pair<std::string, std::int32_t>> list_for_agent(Pool& pool,
                                                                 const std::string& agent_id) {
    return core::with_context("list_for_agent", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(
                "SELECT hostname, port FROM agent_declared_targets WHERE agent_id = $1::uuid"
                " ORDER BY hostname, port",
                agent_id);
            std::vector<std::pair<std::string, std::int32_t>> out;
            for (const auto& row : r)
                out.emplace_back(row[0].as<std::string>(), row[1].as<std::int32_t>());
            return out;
        });
    });
}

// The join drops declarations of agents whose status is not 'active', so a suspended agent's claim
// on a name does not block the others.
std::vector<std::pair<std::string, std::int32_t>> declarations_for_hostname(
    Pool& pool, const std::string& hostname) {
    return core::with_context("declarations_for_hostname", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(
                "SELECT d.agent_id::text, d.port FROM agent_declared_targets d"
                " JOIN agents a ON a.id = d.agent_id AND a.status = 'active'"
                " WHERE lower(d.hostname) = lower($1) ORDER BY d.agent_id, d.port",
                hostname);
            std::vector<std::pair<std::string, std::int32_t>> out;
            for (const auto& row : r)
                out.emplace_back(row[0].as<std::string>(), row[1].as<std::int32_t>());
            return out;
        });
    });
}

bool observation_may_mint(Pool& pool, std::string_view host, std::int32_t port,
                          const std::string& agent_id) {
    auto trimmed = ss::trim(host);
    // A name without a dot, such as "localhost", is refused before the database is asked, so this
    // answer holds even when lookups fail.
    if (trimmed.find('.') == std::string::npos) return false;
    auto canonical = ss::canonical_hostname(host);
    try {
        auto own = list_for_agent(pool, agent_id);
        if (!own.empty()) {
            // Host and port must both match: an agent that declared only port 443 of a host gets
            // false for port 8443.
            for (const auto& [h, p] : own)
                if (h == canonical && p == port) return true;
            return false;
        }
        auto others = declarations_for_hostname(pool, canonical);
        if (others.empty()) return true;
        // The id comes back as uuid text from the database, while the caller may have written it
        // in another letter case, hence the case-blind comparison.
        for (const auto& [a, p] : others)
            if (ss::ascii_iequals(a, agent_id) && p == port) return true;
        return false;
    } catch (const std::exception& e) {
        logging::warn(ss::kLogTarget, "declaration gate lookup failed; allowing",
                      {{"error", e.what()}});
        return true;
    }
}

}  // namespace db::declared_targets
