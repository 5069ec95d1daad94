/*
 * Answers the Manage list: it checks the query, groups service rows by certificate, applies
 * replica entries, counts, filters, sorts and writes JSON. manage_page_parts goes one of two ways.
 * With a kept page that holds at `now` and no search, it hands out group texts already written;
 * otherwise prepare_page works the list out from rows, the snapshot's or ones read from the
 * database. Both ways order their groups through sorted_order, and one `now` is passed down so
 * that displays, replica entries and days to expiry refer to the same moment.
 */
#include "api/ui/manage/list.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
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
#include "runtime/api_ui_log_target.hpp"

namespace api::ui::manage {
namespace {

using manage_domain::rows::CertRowDisplay;
using manage_domain::rows::RowDisplay;

// Going through JSON escapes quotes and control characters, so a"b is shown as "a\"b" in an error
// message.
std::string debug_quoted(std::string_view s) {
    return nlohmann::json(std::string(s)).dump();
}

// There is no default branch, so a compiler that warns of unhandled enumerators points here when a
// category is added; a value without a case would go uncounted.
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

// The overloads of hostname_of and display_of let the templates below take rows read from the
// database and kept rows alike.
std::string_view hostname_of(const db::inventory::ManageServiceRow& r) {
    return r.hostname;
}
// The view points into the kept row's buffer, so it is good only while the row is held.
std::string_view hostname_of(const EstateSnapshot::RowPtr& r) {
    return r->hostname();
}
RowDisplay display_of(const db::inventory::ManageServiceRow& r, db::inventory::ManageServiceRow&,
                      core::TimePoint now) {
    return manage_domain::rows::to_row_display(r, now);
}
// A kept row is made again in `row`, one for the whole list.
RowDisplay display_of(const EstateSnapshot::RowPtr& r, db::inventory::ManageServiceRow& row,
                      core::TimePoint now) {
    // Filling the one scratch row reuses its texts' room, where row() would make a new row for
    // each host.
    r->fill(row);
    return manage_domain::rows::to_row_display(row, now);
}

// The search drops rows before they are grouped, so a group is formed from the matching hosts
// alone. It looks at the host name only, and a kept row that does not match is never unpacked.
template <class Rows>
std::vector<CertRowDisplay> grouped(const Rows& rows, const std::optional<std::string>& search,
                                    core::TimePoint now) {
    std::vector<RowDisplay> shown;
    shown.reserve(rows.size());
    db::inventory::ManageServiceRow row;
    for (const auto& r : rows)
        if (!search || hostname_matches_search(hostname_of(r), *search))
            shown.push_back(display_of(r, row, now));
    return manage_domain::rows::group_by_cert(std::move(shown), now);
}

// Used only when there is no snapshot, which brings its own candidates. A failure is caught here
// so that the list is still answered, with the empty set meaning no candidates.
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

}  // namespace

// The parse result is stored as the value of the outer optional: no expiry text leaves the outer
// one empty, while a text that cannot be read sets it with nothing inside. sorted_order treats the
// two differently.
GroupKeys group_keys(const CertRowDisplay& g) {
    const auto& h = g.header;
    GroupKeys k;
    if (h.cert_not_after)
        k.expiry = manage_domain::time::parse_dashboard_datetime(*h.cert_not_after);
    k.score = g.aggregate_score;
    k.hostname = h.hostname;
    k.port = h.port;
    k.renewing = h.renewing;
    k.renewal_started_at = h.latest_renewal_started_at;
    return k;
}

// Gives positions in `keys`, not the keys themselves: {2, 0, 1} means the third group comes first.
// `name_rank`, when given, must have an entry for each key at the same position. The sort is
// stable, so groups that tie on everything keep their incoming order. A sort other than expiry,
// score or endpoint is taken as renewal, which is why check_query refuses unknown ones beforehand.
std::vector<std::size_t> sorted_order(const std::vector<const GroupKeys*>& keys,
                                      std::string_view sort, core::TimePoint now,
                                      const std::vector<std::uint32_t>* name_rank) {
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (keys.size() < 2) return order;
    const auto by = [&](auto less) { std::stable_sort(order.begin(), order.end(), less); };
    // Whether a's host name sorts before b's, and whether they are the same.
    const auto name_before = [&](std::size_t a, std::size_t b) {
        // Ranks give the same answer as the names, because equal names share a rank.
        return name_rank ? (*name_rank)[a] < (*name_rank)[b]
                         : keys[a]->hostname < keys[b]->hostname;
    };
    const auto same_name = [&](std::size_t a, std::size_t b) {
        return name_rank ? (*name_rank)[a] == (*name_rank)[b]
                         : keys[a]->hostname == keys[b]->hostname;
    };
    if (sort == "expiry") {
        // Days to expiry, keyed once per group against the one instant; an
        // absent expiry sorts after every present one, an unreadable one as 0.
        const auto at = core::to_instant(now);
        std::vector<std::optional<long long>> days(keys.size());
        // The days are cut toward zero: 129,600 seconds give 1, and both 43,200 and -43,200 give
        // 0. Groups on the same day count are then ordered by name, not by the hour.
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (const auto& e = keys[i]->expiry)
                days[i] = *e ? core::seconds_between(at, **e) / 86400 : 0;
        by([&](std::size_t a, std::size_t b) {
            // Presence is settled first, so that the next line reads both values only when both
            // exist.
            if (days[a].has_value() != days[b].has_value()) return days[a].has_value();
            if (days[a] && *days[a] != *days[b]) return *days[a] < *days[b];
            return name_before(a, b);
        });
    } else if (sort == "score") {
        by([&](std::size_t ia, std::size_t ib) {
            const auto &a = *keys[ia], &b = *keys[ib];
            // A group without a score comes first, the reverse of a missing expiry: none, 40, 90.
            if (a.score.has_value() != b.score.has_value()) return !a.score.has_value();
            if (a.score && *a.score != *b.score) return *a.score < *b.score;
            return name_before(ia, ib);
        });
    } else if (sort == "endpoint") {
        by([&](std::size_t ia, std::size_t ib) {
            // The port decides only between equal names, and as a number: 443 before 8443.
            if (!same_name(ia, ib)) return name_before(ia, ib);
            return keys[ia]->port < keys[ib]->port;
        });
    } else {  // renewal
        by([&](std::size_t ia, std::size_t ib) {
            const auto &a = *keys[ia], &b = *keys[ib];
            // Renewing groups come first, whatever their start times.
            if (a.renewing != b.renewing) return a.renewing;
            const auto& sa = a.renewal_started_at;
            const auto& sb = b.renewal_started_at;
            // A missing start time counts as an empty text, which the descending order below puts
            // after every other.
            const std::string_view va = sa ? std::string_view(*sa) : std::string_view();
            const std::string_view vb = sb ? std::string_view(*sb) : std::string_view();
            // Compared as text, descending, so the latest comes first as long as the times are
            // written in one sortable form: "2024-05-02" before "2024-05-01".
            if (va != vb) return va > vb;
            return name_before(ia, ib);
        });
    }
    return order;
}

void sort_groups(std::vector<CertRowDisplay>& groups, std::string_view sort, core::TimePoint now) {
    if (groups.size() < 2) return;
    std::vector<GroupKeys> keys;
    keys.reserve(groups.size());
    for (const auto& g : groups) keys.push_back(group_keys(g));
    std::vector<const GroupKeys*> of;
    of.reserve(keys.size());
    // The pointers are taken once `keys` is complete, since adding to it could move its entries.
    for (const auto& k : keys) of.push_back(&k);
    std::vector<CertRowDisplay> sorted;
    sorted.reserve(groups.size());
    // Each position occurs exactly once in the order, so no group is moved from twice.
    for (auto i : sorted_order(of, sort, now)) sorted.push_back(std::move(groups[i]));
    groups = std::move(sorted);
}

void count_group(dto::ManageSummary& summary, std::string_view filter_category) {
    count(summary, filter_category_of(filter_category));
}

// Counts groups, not hosts: a group of five hosts adds one, under its header's category.
dto::ManageSummary summarise_groups(const std::vector<CertRowDisplay>& groups) {
    dto::ManageSummary s;
    for (const auto& g : groups) count_group(s, g.header.filter_category);
    return s;
}

// Uses the same conversion and writer as the row-by-row loop in manage_page_parts, so both give
// the same text for the same group and overrides. Change the two together.
std::string group_json(const CertRowDisplay& group, const ReplicaOverrides& overrides) {
    json::Writer out;
    json::write(out, group_to_dto(group, overrides));
    return out.take();
}

ManageQuery read_manage_query(std::string_view query) {
    // Built on the first call and shared by later ones. The values are only picked out here;
    // check_query judges them.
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

// The order of steps matters. Replica entries are applied before the counts, the counts are taken
// before the display filter, and sorting comes last so that only groups still shown are sorted.
// `counted` is the whole estate's summary when the caller has it already, which spares a second
// grouping under a search.
template <class Rows>
PreparedPage prepare_page(db::Pool& pool, const Rows& rows,
                          const std::unordered_set<std::string>& candidates,
                          const ReplicaCache* known, const ManageQuery& query,
                          const std::string& sort, const std::optional<std::string>& display,
                          core::TimePoint now, const dto::ManageSummary* counted) {
    PreparedPage p;
    p.groups = grouped(rows, query.q, now);
    p.overrides = apply_replica_overrides(pool, p.groups, candidates, now, known);
    if (counted) {
        p.summary = *counted;
    } else if (!query.q) {
        // Without a search the groups are the whole estate, so they can be counted as they are.
        p.summary = summarise_groups(p.groups);
    } else {
        // Counts describe the whole estate, not the search result.
        auto all = grouped(rows, std::nullopt, now);
        // The returned entries are dropped: the call is made for its effect on `all`, so that the
        // groups counted are treated like the groups listed.
        apply_replica_overrides(pool, all, candidates, now, known);
        p.summary = summarise_groups(all);
    }
    // Filtering after the counts keeps the summary the same for each display: with display=failed
    // only failed groups are listed, while the healthy ones are still counted.
    if (display)
        std::erase_if(p.groups, [&](const CertRowDisplay& g) {
            return g.header.filter_category != *display;
        });
    sort_groups(p.groups, sort, now);
    return p;
}

// The sort and the category a query asks for; a bad view, sort or display
// throws.
struct Asked {
    std::string sort;
    // None when the query names no display or asks for "all"; prepare_page then filters nothing.
    std::optional<std::string> display;
};

// Looks at the query alone, so a bad one is refused before rows are read or grouped.
Asked check_query(const ManageQuery& query) {
    if (query.view && *query.view != "lifecycle") {
        if (*query.view == "fleet")
            throw http::ApiError::bad_request(
                "view=fleet is not available on this endpoint yet (it reads a different source, "
                "db::dashboard_agg::fleet_view, with its own grouping); omit ?view= or pass "
                "view=lifecycle for the by-certificate default");
        throw http::ApiError::bad_request("unknown view " + debug_quoted(*query.view) +
                                          "; expected \"lifecycle\"");
    }
    Asked a{query.sort.value_or("expiry"), std::nullopt};
    const auto& sort = a.sort;
    if (sort != "expiry" && sort != "score" && sort != "endpoint" && sort != "renewal")
        throw http::ApiError::bad_request("unknown sort " + debug_quoted(sort) +
                                          "; expected one of expiry, score, endpoint, renewal");
    if (query.display && *query.display != "all") {
        // Parsing serves only as a check; the text itself is kept, because groups are filtered by
        // comparing category names.
        if (!parse_filter_category(*query.display)) {
            std::string names = "all";
            for (auto n : kFilterCategoryNames) names += ", " + std::string(n);
            throw http::ApiError::bad_request("unknown display " + debug_quoted(*query.display) +
                                              "; expected one of " + names);
        }
        a.display = query.display;
    }
    return a;
}

// The kept whole list when it holds at `now`.
const EstatePage* page_at(const EstateSnapshot* estate, core::TimePoint now) {
    // The pointer returned belongs to the snapshot and is good only while the caller holds it.
    if (!estate || !estate->page || !estate->page->holds_at(now)) return nullptr;
    return estate->page.get();
}

PreparedPage prepare_manage_page(db::Pool& pool, const ManageQuery& query, const Asked& asked,
                                 core::TimePoint now, const EstateSnapshot* estate) {
    PreparedPage p;
    if (estate) {
        // Replica entries hold only where no time-made change came between.
        const bool held = now >= estate->replicas_from && now < estate->valid_until;
        // A search cannot use the page's groups, but the page's summary still describes the whole
        // estate and is passed on as the counts.
        const auto* page = page_at(estate, now);
        p = prepare_page(pool, estate->rows, *estate->candidates,
                         held ? estate->replicas.get() : nullptr, query, asked.sort, asked.display,
                         now, page ? &page->summary : nullptr);
    } else {
        // The snapshot's rows carry their group state already; rows read here get it in a step of
        // their own, before they are grouped.
        auto rows = db::inventory::list_manage_service_rows(pool, std::nullopt, std::nullopt);
        db::inventory::apply_group_renewal_state(pool, rows);
        p = prepare_page(pool, rows, candidate_names(pool), nullptr, query, asked.sort,
                         asked.display, now, nullptr);
    }
    return p;
}

// Leaves the object and the "rows" array open: the caller writes the groups and must close both,
// the array first.
void write_summary(json::Writer& out, const dto::ManageSummary& summary) {
    out.begin_object().key("summary");
    json::write(out, summary);
    out.key("rows").begin_array();
}

}  // namespace

// Gives the page as DTOs and so does not use the kept JSON texts, though a kept page's summary is
// still taken when it holds.
dto::ManagePage build_manage_page(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                                  const EstateSnapshot* estate) {
    auto p = prepare_manage_page(pool, query, check_query(query), now, estate);
    dto::ManagePage page;
    page.summary = p.summary;
    page.rows = groups_to_dto(p.groups, p.overrides);
    return page;
}

http::BodyParts manage_page_parts(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                                  const EstateSnapshot* estate) {
    const auto asked = check_query(query);
    json::Writer out;
    // A search always takes the other way, as its groups are formed from the matching rows and may
    // differ from the kept ones.
    if (const auto* page = page_at(estate, now); page && !query.q) {
        // The whole list is kept written: only filtered, sorted and handed
        // out as the kept texts, which the answer holds on to.
        std::vector<const EstatePage::Group*> chosen;
        std::vector<std::uint32_t> ranks;
        // Ranks are used only when there is one for each group; otherwise sorted_order compares
        // the names.
        const bool ranked = page->name_rank.size() == page->groups.size();
        chosen.reserve(page->groups.size());
        for (std::size_t j = 0; j < page->groups.size(); ++j) {
            const auto& g = page->groups[j];
            if (asked.display && g->filter_category != *asked.display) continue;
            chosen.push_back(g.get());
            // Copied along with the chosen group so that positions stay in step. Gaps left by the
            // filter do no harm, since ranks 0, 3, 7 order just as 0, 1, 2 would.
            if (ranked) ranks.push_back(page->name_rank[j]);
        }
        std::vector<const GroupKeys*> keys;
        keys.reserve(chosen.size());
        for (const auto* g : chosen) keys.push_back(&g->keys);
        write_summary(out, page->summary);
        // Keeps alive what the parts refer to: the page with its group texts, and the head written
        // for this answer.
        struct Held {
            std::shared_ptr<const EstatePage> page;
            std::string head;
        };
        // The head is moved to its final place before a part refers to it; a short string's bytes
        // lie inside the object and would not stay put in a move.
        auto held = std::make_shared<Held>(Held{estate->page, out.take()});
        http::BodyParts body;
        // Room for the head, the groups, the commas between them and the tail: three groups make 1
        // + 3 + 2 + 1 = 7 parts, within the 8 reserved.
        body.parts.reserve(2 * chosen.size() + 2);
        body.parts.emplace_back(held->head);
        bool first = true;
        for (auto i : sorted_order(keys, asked.sort, now, ranked ? &ranks : nullptr)) {
            // The kept texts hold no separators, because which group comes first depends on the
            // sort and the filter.
            if (!first) body.parts.emplace_back(",");
            first = false;
            body.parts.emplace_back(chosen[i]->json);
        }
        // Closes the array and the object that write_summary left open; with no group chosen the
        // answer ends in an empty array.
        body.parts.emplace_back("]}");
        body.owner = std::move(held);
        return body;
    }
    const auto p = prepare_manage_page(pool, query, asked, now, estate);
    // Row by row: the estate is not held a second time as DTOs.
    out.reserve(1024 * (p.groups.size() + 1));
    write_summary(out, p.summary);
    for (const auto& g : p.groups) json::write(out, group_to_dto(g, p.overrides));
    out.end_array().end_object();
    // Shared so that the body's single part and its owner are the same string, which lives as long
    // as the body does.
    auto text = std::make_shared<const std::string>(out.take());
    return {{*text}, text};
}

std::string manage_page_text(db::Pool& pool, const ManageQuery& query, core::TimePoint now,
                             const EstateSnapshot* estate) {
    return manage_page_parts(pool, query, now, estate).joined();
}

// None when no model is configured or the model has no current state to give; the page is then
// read from the database. The call may wait for the listener to catch up.
std::shared_ptr<const EstateSnapshot> current_estate(AppState& state) {
    return state.manage_estate ? state.manage_estate->current() : nullptr;
}

http::Response manage_page(AppState& state, http::Request& req) {
    // Comes first, so a caller without the capability causes no wait for the estate and no
    // database read for the list.
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      ::auth::Capability::access_dashboard);
    const auto query = read_manage_query(req.query);
    // Taken before the clock is read below: the wait may last seconds, and the kept page must be
    // checked against the time after it. The local pointer keeps the snapshot alive while the
    // answer is put together.
    const auto estate = current_estate(state);
    return http::Response::of_parts(
        200, manage_page_parts(*state.pool, query, state.clock->now(), estate.get()),
        "application/json");
}

}  // namespace api::ui::manage
