/*
 * Finds one renewal still under way on an agent for an endpoint other than the given host name and
 * port, in a single query that ties renewals to the agent through servings.
 */
#include "db/renewals/renewal_siblings.hpp"

#include "core/error.hpp"
#include "db/base/store_support.hpp"

namespace db::renewals {

std::optional<SiblingRenewal> active_sibling_renewal_on_agent(Pool& pool, const std::string& agent_id,
                                                              const std::string& hostname,
                                                              std::int32_t port) {
    return core::with_context("active_sibling_renewal_on_agent", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<SiblingRenewal> {
            // A renewal with a serving_id joins by it alone; others join by host name and port. IS
            // DISTINCT FROM keeps renewals with a null host name, which <> could drop. The same
            // host on another port counts as a sibling, and a verified renewal counts only while a
            // deployment's verification is pending.
            auto r = tx.exec_params(
                "SELECT r.id::text, r.hostname, r.status FROM renewals r "
                "JOIN servings s ON (r.serving_id IS NOT NULL AND s.id = r.serving_id) "
                "OR (r.serving_id IS NULL AND s.hostname = r.hostname AND s.port = r.port) "
                "WHERE s.agent_id = $1::uuid "
                "AND (r.hostname, r.port) IS DISTINCT FROM ($2::text, $3::integer) "
                "AND (r.status IN ('pending', 'queued', 'in_progress', 'issued', 'installed') "
                "OR (r.status = 'verified' AND EXISTS (SELECT 1 FROM cert_deployments d "
                "WHERE d.renewal_id = r.id AND d.verification_status = 'pending'))) "
                "LIMIT 1",
                agent_id, hostname, port);
            if (r.empty()) return std::nullopt;
            return SiblingRenewal{r[0][0].as<std::string>(),
                                  store_support::nullable_text(r[0][1]), r[0][2].as<std::string>()};
        });
    });
}

}  // namespace db::renewals
