#pragma once
// GET /api/ui/manage: the whole estate, one row per certificate group or
// endpoint, with summary counts over every top-level row whatever the
// category filter and the search say. Reads afresh, or from the kept estate.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/ui/manage/rows.hpp"
#include "core/time.hpp"
#include "db/base/pool.hpp"
#include "dto/manage_view.hpp"
#include "http/message.hpp"
#include "manage_domain/rows.hpp"
#include "runtime/app_state.hpp"

namespace api::ui::manage {

struct ManageQuery {
    std::optional<std::string> view;
    std::optional<std::string> sort;
    std::optional<std::string> display;
    std::optional<std::string> q;
};

// A key given twice refuses the query string; other keys are ignored.
// Throws http::ApiError (400).
ManageQuery read_manage_query(std::string_view query);

// Stable order of the top-level rows by "expiry", "score", "endpoint" or
// "renewal"; days to expiry are taken against the one `now`.
void sort_groups(std::vector<manage_domain::rows::CertRowDisplay>& groups, std::string_view sort,
                 core::TimePoint now);

struct EstateSnapshot;
struct GroupKeys;

// What a group is sorted by, and the order sort_groups gives such keys.
// `name_rank`, when given, holds each key's host name's place in byte
// order (equal names, equal places), compared instead of the names.
GroupKeys group_keys(const manage_domain::rows::CertRowDisplay& group);
std::vector<std::size_t> sorted_order(const std::vector<const GroupKeys*>& keys,
                                      std::string_view sort, core::TimePoint now,
                                      const std::vector<std::uint32_t>* name_rank = nullptr);

// The counts over the top-level rows, and one group's JSON as the page writes it.
void count_group(dto::ManageSummary& summary, std::string_view filter_category);
dto::ManageSummary summarise_groups(const std::vector<manage_domain::rows::CertRowDisplay>& groups);
std::string group_json(const manage_domain::rows::CertRowDisplay& group,
                       const ReplicaOverrides& overrides);

// The page for a query; bad view, sort or display throw http::ApiError
// (400). `now` is read once by the caller. With an estate the rows come from
// memory; without, they are read afresh.
dto::ManagePage build_manage_page(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                                  const EstateSnapshot* estate = nullptr);
// The same page as its JSON text, written group by group; as parts, the
// kept groups' texts are handed out as they are, not joined.
http::BodyParts manage_page_parts(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                                  const EstateSnapshot* estate = nullptr);
std::string manage_page_text(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                             const EstateSnapshot* estate = nullptr);

// The kept estate when the model is built and caught up; none otherwise.
std::shared_ptr<const EstateSnapshot> current_estate(AppState& state);

http::Response manage_page(AppState& state, http::Request& req);

}  // namespace api::ui::manage
