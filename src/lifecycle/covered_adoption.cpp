/*
 * Walks from an anchor hostname to its stored record, on to that record's renewal profile and
 * fleet row, and then adopts the group members selected for that row one by one. A lookup on the
 * way that fails or finds nothing ends the walk quietly; a member that cannot be adopted is logged
 * and passed over. The sweep entry repeats the walk for each recently closed renewal and shares
 * one `GroupNames` among them.
 */
#include "lifecycle/covered_adoption.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "lifecycle/manage_adoption.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/auth/audit.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "db/base/store_support.hpp"

namespace lifecycle::verify {

namespace {

constexpr std::string_view kTarget = "lifecycle::verify";
// One day. Sweeps closer together than this list the same hostname again, so a member missed by
// one run can still be taken by a later one.
constexpr auto kWindow = std::chrono::seconds(86400);
namespace hr = db::hostname_records;
namespace inv = db::inventory;
namespace actions = api::ui::manage_actions;

// `T` may itself be an optional. With `T` = `std::optional<Row>`, a throw gives an empty outer
// value, while a missing row gives a filled outer value around an empty inner one;
// `value_or(std::nullopt)` at the call folds both into "no row".
template <class T, class F>
std::optional<T> quietly(F&& f) {
    try {
        return f();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void adopt_covered_endpoints(db::Pool& pool, db::certificates::GroupNames& groups,
                             const std::string& anchor) {
    auto record = quietly<std::optional<hr::HostnameRecord>>([&] {
                      return hr::get_by_hostname(pool, anchor);
                  }).value_or(std::nullopt);
    if (!record || !record->renewal_policy_id) return;
    // A uuid column: canonical already.
    const auto profile_id = core::ProfileId::stored(*record->renewal_policy_id);
    auto profile = quietly<std::optional<db::renewal_profiles::RenewalProfileRow>>([&] {
                       return db::renewal_profiles::get(pool, profile_id);
                   }).value_or(std::nullopt);
    if (!profile) return;
    auto anchor_row = quietly<inv::FleetAssetRow>(
        [&] { return inv::fleet_asset_row_from_hostname_record(pool, *record); });
    if (!anchor_row) return;
    // The same selection as the Manage page's group adoption, with its log line.
    const auto members = actions::adoptable_group_members(pool, groups, *anchor_row);
    for (const auto& member : members) {
        // The try sits inside the loop so that one refused member does not cost the others their
        // turn. The `continue` keeps a failed member out of the audit trail and the success log.
        try {
            actions::adopt_group_member(pool, groups, member, *profile);
        } catch (const std::exception& e) {
            logging::warn(kTarget,
                          "auto-manage: covered endpoint could not be taken under management",
                          {{"hostname", member.hostname}, {"error", e.what()}});
            continue;
        }
        nlohmann::ordered_json detail;
        detail["hostname"] = member.hostname;
        detail["port"] = member.port;
        detail["profile_id"] = profile_id;
        detail["profile_name"] = profile->name;
        detail["via"] = anchor;
        // The adoption has already been made here, so a failed audit write neither stops the
        // remaining members nor suppresses the log line.
        try {
            db::audit::insert_audit(pool, "fleet_endpoint_auto_adopted",
                                    std::string("system:lifecycle"), member.id, detail.dump());
        } catch (const std::exception&) {
        }
        logging::info(kTarget, "auto-managed a covered endpoint after its certificate deployed",
                      {{"hostname", member.hostname}, {"via", anchor}});
    }
}

void adopt_covered_endpoints(db::Pool& pool, const std::string& anchor) {
    db::certificates::GroupNames groups(pool);
    adopt_covered_endpoints(pool, groups, anchor);
}

std::size_t reconcile_covered_adoptions(AppState& state) {
    const auto now = state.clock ? state.clock->now() : std::chrono::system_clock::now();
    const auto since = core::format_canonical(now - kWindow);
    const auto hostnames = core::with_context(
        "reconcile covered adoptions: list recently closed renewals",
        [&] { return db::renewals::recently_closed_hostnames(*state.pool, since); });
    db::certificates::GroupNames groups(*state.pool);
    for (const auto& h : hostnames) adopt_covered_endpoints(*state.pool, groups, h);
    // Counts the hostnames listed, including those for which nothing was adopted.
    return hostnames.size();
}

}  // namespace lifecycle::verify
