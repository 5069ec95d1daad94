/*
 * Builds SPIFFE URIs for resources and keeps one row for each such URI. The get-or-create call
 * leans on the unique key of spiffe_uri: one INSERT either adds the row or falls into its conflict
 * branch, and both return the full row.
 */
#include "db/fleet/resources.hpp"

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "db/base/row.hpp"

namespace db::resources {

std::string synthesize_resource_uri(const std::string& trust_domain,
                                    const std::string& resource_type, const std::string& name) {
    return "spiffe://" + trust_domain + "/" + resource_type + "/" + name;
}

ResourceRow get_or_create_by_spiffe_uri_with_freshness(Pool& pool, const std::string& spiffe_uri,
                                                       const std::string& resource_type,
                                                       const std::optional<std::string>& owner_team,
                                                       const std::optional<std::string>& environment) {
    // This id is used only if the insert succeeds. On a conflict the stored id comes back, so
    // callers must take the id from the returned row.
    const std::string id = "resource-" + core::new_uuid_v4();
    const std::string now = core::now_iso();
    return core::with_context("INSERT resource on get_or_create_by_spiffe_uri_with_freshness", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Setting updated_at to itself changes no value but makes RETURNING deliver the
            // existing row; DO NOTHING would return none, and exec_params1 throws unless there is
            // exactly one. The type, team and environment passed in are ignored on a conflict. A
            // freshly inserted row has xmax 0, while the conflict branch leaves the locking
            // transaction's id there, which is how was_new is told.
            const auto r = tx.exec_params1(
                "INSERT INTO resources (id, spiffe_uri, resource_type, owner_team, environment, "
                "pending_review, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, TRUE, $6, $6) "
                "ON CONFLICT (spiffe_uri) DO UPDATE SET updated_at = public.resources.updated_at "
                "RETURNING id, spiffe_uri, address, resource_type, owner_team, environment, "
                "pending_review, created_at, updated_at, (xmax = 0) AS was_new",
                id, spiffe_uri, resource_type, owner_team, environment, now);
            ResourceRow row;
            row.id = r["id"].as<std::string>();
            row.spiffe_uri = r["spiffe_uri"].as<std::string>();
            row.address = opt_text(r["address"]);
            row.resource_type = r["resource_type"].as<std::string>();
            row.owner_team = opt_text(r["owner_team"]);
            row.environment = opt_text(r["environment"]);
            row.pending_review = !r["pending_review"].is_null() && r["pending_review"].as<bool>();
            row.created_at = r["created_at"].as<std::string>();
            row.updated_at = r["updated_at"].as<std::string>();
            row.was_new = r["was_new"].as<bool>();
            return row;
        });
    });
}

}  // namespace db::resources
