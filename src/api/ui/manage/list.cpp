#include "api/ui/manage/list.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage/estate_model.hpp"
#include "api/ui/manage/replicas.hpp"
#include "api/ui/manage/rows.hpp"
#include "auth/extract.hpp"
#include "core/json/fields.hpp"
#include "core/logging.hpp"
#include "db/certificates/lineage.hpp"
#include "db/inventory/manage_rows.hpp"
#include "http/envelope.hpp"
#include "http/query.hpp"
#include "manage_domain/rows.hpp"
#include "manage_domain/time.hpp"

namespace api::ui::manage {
namespace {

using manage_domain::rows::CertRowDisplay;
using manage_domain::rows::RowDisplay;

std::string debug_quoted(std::string_view s) {
    return nlohmann::json(std::string(s)).dump();
}

void count(dto::ManageSummary& s, dto::FilterCategory c) {
    using F = dto::FilterCategory;
    switch (c) {
        case F::healthy:
            ++s.healthy;
            break;
        case F::partial:
            ++s.partial;
            break;
        case F::attention:
            ++s.attention;
            break;
        case F::not_serving:
            ++s.not_serving;
            break;
        case F::renewing:
            ++s.renewing;
            break;
        case F::failed:
            ++s.failed;
            break;
        case F::action_needed:
            ++s.action_needed;
            break;
        case F::adopting:
            ++s.adopting;
            break;
        case F::unproven:
            ++s.unproven;
            break;
        case F::stale:
            ++s.stale;
            break;
        case F::covered:
            ++s.covered;
            break;
    }
}

dto::ManageSummary summarise(const std::vector<CertRowDisplay>& groups) {
    dto::ManageSummary s;
    for (const auto& g : groups) count(s, filter_category_of(g.header.filter_category));
    return s;
}

const db::inventory::ManageServiceRow& row_of(const db::inventory::ManageServiceRow& r) {
    return r;
}
const db::inventory::ManageServiceRow& row_of(
    const std::shared_ptr<const db::inventory::ManageServiceRow>& r) {
    return *r;
}

template <class Rows>
std::vector<CertRowDisplay> grouped(const Rows& rows, const std::optional<std::string>& search,
                                    core::TimePoint now) {
    std::vector<RowDisplay> shown;
    shown.reserve(rows.size());
    for (const auto& r : rows)
        if (!search || hostname_matches_search(row_of(r).hostname, *search))
            shown.push_back(manage_domain::rows::to_row_display(row_of(r), now));
    return manage_domain::rows::group_by_cert(std::move(shown), now);
}

std::unordered_set<std::string> candidate_names(db::Pool& pool) {
    try {
        return db::certificates::possibly_replicated_names(pool);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget,
                      "api/ui manage: possibly_replicated_names failed; rendering no replicas "
                      "this read",
                      {{"error", e.what()}});
        return {};
    }
}

// Days to expiry; absent sorts after every present value.
std::optional<long long> days_left(const RowDisplay& r, core::TimePoint now) {
    if (!r.cert_not_after) return std::nullopt;
    const auto t = manage_domain::time::parse_dashboard_datetime(*r.cert_not_after);
    if (!t) return 0;
    return core::seconds_between(core::to_instant(now), *t) / 86400;
}

}  // namespace

void sort_groups(std::vector<CertRowDisplay>& groups, std::string_view sort, core::TimePoint now) {
    if (groups.size() < 2) return;
    const auto by = [&](auto less) { std::stable_sort(groups.begin(), groups.end(), less); };
    if (sort == "expiry") {
        // Keyed once per group, against one instant for the whole request.
        std::vector<std::pair<std::optional<long long>, std::size_t>> keys;
        keys.reserve(groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i)
            keys.emplace_back(days_left(groups[i].header, now), i);
        std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
            if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
            if (a.first && *a.first != *b.first) return *a.first < *b.first;
            return groups[a.second].header.hostname < groups[b.second].header.hostname;
        });
        std::vector<CertRowDisplay> sorted;
        sorted.reserve(groups.size());
        for (const auto& k : keys) sorted.push_back(std::move(groups[k.second]));
        groups = std::move(sorted);
    } else if (sort == "score") {
        by([](const CertRowDisplay& a, const CertRowDisplay& b) {
            if (a.aggregate_score.has_value() != b.aggregate_score.has_value())
                return !a.aggregate_score.has_value();
            if (a.aggregate_score && *a.aggregate_score != *b.aggregate_score)
                return *a.aggregate_score < *b.aggregate_score;
            return a.header.hostname < b.header.hostname;
        });
    } else if (sort == "endpoint") {
        by([](const CertRowDisplay& a, const CertRowDisplay& b) {
            if (a.header.hostname != b.header.hostname)
                return a.header.hostname < b.header.hostname;
            return a.header.port < b.header.port;
        });
    } else {  // renewal
        by([](const CertRowDisplay& a, const CertRowDisplay& b) {
            if (a.header.renewing != b.header.renewing) return a.header.renewing;
            const auto& sa = a.header.latest_renewal_started_at;
            const auto& sb = b.header.latest_renewal_started_at;
            const std::string_view va = sa ? std::string_view(*sa) : std::string_view();
            const std::string_view vb = sb ? std::string_view(*sb) : std::string_view();
            if (va != vb) return va > vb;
            return a.header.hostname < b.header.hostname;
        });
    }
}

ManageQuery read_manage_query(std::string_view query) {
    static const http::QueryRecord record = http::QueryRecord()
                                                .param("view")
                                                .param("sort")
                                                .param("display")
                                                .param("q")
                                                .ignore_unknown();
    const auto params = record.read(query);
    return {params.get("view"), params.get("sort"), params.get("display"), params.get("q")};
}

namespace {

// The page before its rows are converted: the counts, the ordered groups
// and their replica entries.
struct PreparedPage {
    dto::ManageSummary summary;
    std::vector<CertRowDisplay> groups;
    ReplicaOverrides overrides;
};

template <class Rows>
PreparedPage prepare_page(db::Pool& pool, const Rows& rows,
                          const std::unordered_set<std::string>& candidates,
                          const ReplicaCache* known, const ManageQuery& query,
                          const std::string& sort, const std::optional<std::string>& display,
                          core::TimePoint now) {
    PreparedPage p;
    p.groups = grouped(rows, query.q, now);
    p.overrides = apply_replica_overrides(pool, p.groups, candidates, now, known);
    if (!query.q) {
        p.summary = summarise(p.groups);
    } else {
        // Counts describe the whole estate, not the search result.
        auto all = grouped(rows, std::nullopt, now);
        apply_replica_overrides(pool, all, candidates, now, known);
        p.summary = summarise(all);
    }
    if (display)
        std::erase_if(p.groups, [&](const CertRowDisplay& g) {
            return g.header.filter_category != *display;
        });
    sort_groups(p.groups, sort, now);
    return p;
}

}  // namespace

namespace {

PreparedPage prepare_manage_page(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                                 const EstateSnapshot* estate) {
    if (query.view && *query.view != "lifecycle") {
        if (*query.view == "fleet")
            throw http::ApiError::bad_request(
                "view=fleet is not available on this endpoint yet (it reads a different source, "
                "db::dashboard_agg::fleet_view, with its own grouping); omit ?view= or pass "
                "view=lifecycle for the by-certificate default");
        throw http::ApiError::bad_request("unknown view " + debug_quoted(*query.view) +
                                          "; expected \"lifecycle\"");
    }
    const std::string sort = query.sort.value_or("expiry");
    if (sort != "expiry" && sort != "score" && sort != "endpoint" && sort != "renewal")
        throw http::ApiError::bad_request("unknown sort " + debug_quoted(sort) +
                                          "; expected one of expiry, score, endpoint, renewal");
    std::optional<std::string> display;
    if (query.display && *query.display != "all") {
        if (!parse_filter_category(*query.display)) {
            std::string names = "all";
            for (auto n : kFilterCategoryNames) names += ", " + std::string(n);
            throw http::ApiError::bad_request("unknown display " + debug_quoted(*query.display) +
                                              "; expected one of " + names);
        }
        display = query.display;
    }

    PreparedPage p;
    if (estate) {
        // Replica entries hold only where no time-made change came between.
        const bool held = now >= estate->replicas_from && now < estate->valid_until;
        p = prepare_page(pool, estate->rows, *estate->candidates,
                         held ? estate->replicas.get() : nullptr, query, sort, display, now);
    } else {
        auto rows = db::inventory::list_manage_service_rows(pool, std::nullopt, std::nullopt);
        db::inventory::apply_group_renewal_state(pool, rows);
        p = prepare_page(pool, rows, candidate_names(pool), nullptr, query, sort, display, now);
    }
    return p;
}

}  // namespace

dto::ManagePage build_manage_page(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                                  const EstateSnapshot* estate) {
    auto p = prepare_manage_page(pool, query, now, estate);
    dto::ManagePage page;
    page.summary = p.summary;
    page.rows = groups_to_dto(p.groups, p.overrides);
    return page;
}

std::string manage_page_text(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                             const EstateSnapshot* estate) {
    const auto p = prepare_manage_page(pool, query, now, estate);
    // Row by row: the estate is not held a second time as DTOs.
    json::Writer out;
    out.reserve(1024 * (p.groups.size() + 1));
    out.begin_object().key("summary");
    json::write(out, p.summary);
    out.key("rows").begin_array();
    for (const auto& g : p.groups) json::write(out, group_to_dto(g, p.overrides));
    out.end_array().end_object();
    return out.take();
}

std::shared_ptr<const EstateSnapshot> current_estate(AppState& state) {
    return state.manage_estate ? state.manage_estate->current() : nullptr;
}

http::Response manage_page(AppState& state, http::Request& req) {
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      ::auth::Capability::access_dashboard);
    const auto query = read_manage_query(req.query);
    const auto estate = current_estate(state);
    return http::Response::text(
        200, manage_page_text(*state.pool, query, state.clock->now(), estate.get()),
        "application/json");
}

}  // namespace api::ui::manage
