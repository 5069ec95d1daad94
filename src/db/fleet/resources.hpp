#pragma once
// Resources of the acceptance policy: one `resources` row per SPIFFE URI.
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace db::resources {

struct ResourceRow {
    std::string id;
    std::string spiffe_uri;
    std::optional<std::string> address;
    std::string resource_type;
    std::optional<std::string> owner_team;
    std::optional<std::string> environment;
    bool pending_review = true;
    std::string created_at;
    std::string updated_at;
    bool was_new = false;  // this call inserted the row
};

// "spiffe://{trust domain}/{type}/{name}", without escaping.
std::string synthesize_resource_uri(const std::string& trust_domain,
                                    const std::string& resource_type, const std::string& name);

// The row of that URI, created (pending review) when there is none; an
// existing row is returned unchanged. One statement, so concurrent callers
// get the same row and exactly one sees was_new.
ResourceRow get_or_create_by_spiffe_uri_with_freshness(Pool& pool, const std::string& spiffe_uri,
                                                       const std::string& resource_type,
                                                       const std::optional<std::string>& owner_team,
                                                       const std::optional<std::string>& environment);

}  // namespace db::resources
