/*
 * Gives MCP clients a flat reading of the estate and lets them run an action the Ostrel is
 * offering. Reading builds the Manage page, fetches the profile names once and turns the rows and
 * their covered members into one JSON list. Acting looks for an offer equal to the requested JSON,
 * and only then parses it and hands it to the fleet action dispatcher under the token's identity.
 */
#include "mcp/tools_manage.hpp"

#include "dto/text.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/manage_actions/dispatcher.hpp"
#include "core/json/read.hpp"
#include "core/text.hpp"
#include "mcp/mod.hpp"

namespace mcp::tools_manage {
namespace {

using nlohmann::json;

// An absent value becomes null, so its key stays in the row and the row's shape does not vary.
json opt(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

// One query serves the whole estate instead of one per row. The inner join leaves out records
// without a renewal profile; push_row then finds no entry and the row's profile stays empty.
ProfileNames profile_names(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        ProfileNames out;
        for (const auto& row :
             tx.exec("SELECT hr.id, rp.name FROM hostname_records hr JOIN renewal_profiles rp ON "
                     "rp.id = hr.renewal_policy_id"))
            out.emplace(row[0].as<std::string>(), row[1].as<std::string>());
        return out;
    });
}

}  // namespace

// A top-level row comes with no group_primary, a covered member with the fleet_id of the row it
// sits under. The row's own fleet_id is the key into the profile names.
void push_row(std::vector<EstateRow>& out, const api::ui::dto::ManageRow& row,
              std::optional<std::string> group_primary, const ProfileNames& profiles) {
    EstateRow e;
    e.fleet_id = row.fleet_id;
    e.hostname = row.hostname;
    e.port = row.port;
    e.filter_category = row.filter_category;
    e.state_label = row.state_label;
    e.vesko_name = row.vesko_name;
    e.serving_veskos = row.serving_veskos;
    e.serving_declared = row.serving_declared;
    e.cert_not_after = row.cert_not_after;
    e.managed = row.managed;
    e.autopilot_enabled = row.autopilot_enabled;
    if (const auto it = profiles.find(row.fleet_id); it != profiles.end())
        e.renewal_profile = it->second;
    e.certificate_only = row.certificate_only;
    e.group_primary = std::move(group_primary);
    out.push_back(std::move(e));
}

json to_json(const EstateRow& r) {
    return {{"fleet_id", r.fleet_id},
            {"hostname", r.hostname},
            {"port", r.port},
            {"filter_category", api::ui::dto::to_string(r.filter_category)},
            {"state_label", r.state_label},
            {"vesko_name", opt(r.vesko_name)},
            {"serving_veskos", r.serving_veskos},
            {"serving_declared", r.serving_declared},
            {"cert_not_after", opt(r.cert_not_after)},
            {"managed", r.managed},
            {"autopilot_enabled", r.autopilot_enabled},
            {"renewal_profile", opt(r.renewal_profile)},
            {"certificate_only", r.certificate_only},
            {"group_primary", opt(r.group_primary)}};
}

// Numbers are settled first, because nlohmann stores signed and unsigned integers as different
// types and the plain type test further down would part equal ones. Objects and arrays recurse, so
// the number rule holds at every depth. Text, booleans and null reach the last line.
bool same_action(const json& a, const json& b) {
    const auto is_int = [](const json& v) { return v.is_number_integer(); };
    if (a.is_number() && b.is_number()) {
        if (is_int(a) != is_int(b)) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        // Signed and unsigned storage of the same integer are one value.
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        const auto& neg = a.is_number_unsigned() ? b : a;
        const auto& pos = a.is_number_unsigned() ? a : b;
        // The sign test has to come before the cast: -1 as an unsigned 64-bit value is
        // 18446744073709551615 and would equal that number. A signed 5 against an unsigned 5
        // passes both tests.
        return neg.get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(neg.get<std::int64_t>()) == pos.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes and unique keys, finding each member of a in b is enough; no second
        // pass from b is needed.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !same_action(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_action(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// The offers are the only measure of the request here, so the caller should pass the current ones
// for this fleet_id. No matching offer, an unreadable action and a refusal by the dispatcher all
// come back as failed tool results, not as exceptions.
json replay_offered(AppState& state, const auth::McpIdentity& identity, const std::string& fleet_id,
                    const json& requested, const std::vector<api::ui::dto::MutationOffer>& offers) {
    namespace dto = api::ui::dto;
    bool offered = false;
    for (const auto& offer : offers) {
        const auto* mutate = std::get_if<dto::mutation_offer::Mutate>(&offer);
        if (!mutate) continue;  // a form needs operator input: never replayable
        // The try sits inside the loop, so an offer that throws costs only itself and the later
        // ones are still compared.
        try {
            if (same_action(dto::to_value(mutate->action), requested)) {
                offered = true;
                break;
            }
        } catch (const std::exception&) {
            // An offer that cannot be written is skipped.
        }
    }
    if (!offered)
        return tool_error(
            "that action is not among the actions this Ostrel is currently offering for " +
            fleet_id +
            ". Call get_endpoint and replay an entry from `available_mutations` verbatim - "
            "actions are never composed, only replayed, so that a hostname or certificate name "
            "read elsewhere can never become a verb.");
    dto::ManageAction action;
    try {
        // Parsing comes after the match, so an action that was not offered never gets as far as
        // the dispatcher.
        action = ::json::from_value<dto::ManageAction>(requested);
    } catch (const ::json::ReadError& e) {
        return tool_error("not a ManageAction: " + e.message());
    }
    // The dispatcher checks the action's capability against the role the
    // token acts with now.
    const auto caller =
        ::auth::AuthContext::user(identity.token_id, identity.actor(), identity.acting_role());
    const auto outcome =
        api::ui::manage_actions::apply_fleet_action(state, caller, fleet_id, action);
    if (const auto* result = std::get_if<dto::ActionResult>(&outcome))
        return tool_result({{"applied", true},
                            {"fleet_id", fleet_id},
                            {"note",
                             "Ran through the dashboard's own dispatcher, attributed to this "
                             "token. Re-read get_endpoint to see its effect; a Vesko-side step "
                             "lands on the Vesko's next poll and its results on its next report."},
                            {"result", dto::to_value(*result)}},
                           false);
    const auto& refusal = std::get<http::ApiError>(outcome);
    return tool_result(
        {{"error", refusal.message},
         {"note", refusal.refused
                      ? "A decision, not a race: the same request refuses again. Read the message "
                        "and how-to/recover-from-refusals (read_doc) for the way out."
                      : "The offer went stale between the read and the run. Re-read get_endpoint "
                        "and replay a current offer."},
         {"refused", refusal.refused}},
        true);
}

json get_estate(AppState& state, const std::optional<std::string>& q) {
    api::ui::manage::ManageQuery query;
    if (q && !core::trim(*q).empty()) query.q = *q;
    // The local keeps the estate alive while build_manage_page works with the raw pointer taken
    // from it.
    const auto estate = api::ui::manage::current_estate(state);
    const auto page =
        api::ui::manage::build_manage_page(*state.pool, query, state.clock->now(), estate.get());
    const auto profiles = profile_names(*state.pool);
    std::vector<EstateRow> rows;
    for (const auto& top : page.rows) {
        push_row(rows, top, std::nullopt, profiles);
        // One level is flattened, each primary directly before its members. Two top-level rows,
        // one of them covering three names, give five rows.
        for (const auto& member : top.covered) push_row(rows, member, top.fleet_id, profiles);
    }
    json out_rows = json::array();
    for (const auto& r : rows) out_rows.push_back(to_json(r));
    // The total counts the flattened rows, members included, while the summary is the page's own,
    // so the two need not add up to the same figure.
    return {{"rows", std::move(out_rows)},
            {"summary", api::ui::dto::to_value(page.summary)},
            {"total", rows.size()}};
}

}  // namespace mcp::tools_manage
