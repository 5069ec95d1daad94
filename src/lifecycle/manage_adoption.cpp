#include "lifecycle/manage_adoption.hpp"

#include "runtime/api_ui_log_target.hpp"
#include "core/logging.hpp"
#include "db/inventory/adoption.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/servings.hpp"
#include "db/base/store_support.hpp"

namespace api::ui::manage_actions {

namespace {

namespace hr = db::hostname_records;
namespace inv = db::inventory;

template <class F>
void best_effort(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

void mark_checklist_ready(db::Pool& pool, const std::string& asset_id,
                          const db::renewal_profiles::RenewalProfileRow& profile) {
    pool.autocommit([&](pqxx::nontransaction& tx) {
        db::cached(tx,
                   "UPDATE adoption_checklist SET issuance_path = $2, delivery_mode = $3,"
                   " endpoint_type = CASE WHEN endpoint_type = 'unknown' THEN 'linux_service'"
                   " ELSE endpoint_type END, owner_ready = true, environment_ready = true,"
                   " vesko_ready = true, deploy_ready = true, assessment_complete = true,"
                   " risk_ready = true, updated_at = now() WHERE asset_id = $1",
                   asset_id, profile.issuance_path, profile.delivery_mode);
    });
}

}  // namespace

void adopt_one_endpoint(db::Pool& pool, db::certificates::GroupNames& groups,
                        const std::string& fleet_id, const std::string& hostname,
                        const std::string& asset_id,
                        const db::renewal_profiles::RenewalProfileRow& profile) {
    inv::set_fleet_state(pool, fleet_id, "fleet_managed");
    best_effort([&] {
        db::servings::set_delivery_mode_for_hostname_if_unset(pool, hostname, "vesko_local");
    });
    best_effort([&] { db::adoption::upsert_checklist(pool, asset_id); });
    best_effort([&] { mark_checklist_ready(pool, asset_id, profile); });
    best_effort([&] {
        db::servings::set_delivery_mode_for_hostname_if_unset(pool, hostname,
                                                              profile.delivery_mode);
    });
    best_effort([&] { inv::set_inventory_asset_state(pool, asset_id, "inventory_promoted"); });
    if (hostname.starts_with("*.")) return;
    if (!certificate_is_on_autopilot(pool, groups, hostname)) return;
    // The fleet id may be a serving's: autopilot lives on the hostname record.
    best_effort([&] {
        if (auto rec = hr::resolve_route_id(pool, fleet_id)) hr::set_autopilot(pool, rec->id, true);
    });
}

bool certificate_is_on_autopilot(db::Pool& pool, db::certificates::GroupNames& groups,
                                 const std::string& hostname) {
    const std::vector<std::string>* names = nullptr;
    try {
        names = &groups.group_for(hostname);
    } catch (const std::exception&) {
        return false;
    }
    for (const auto& name : *names) {
        if (db::store_support::ascii_iequals(name, hostname)) continue;
        std::optional<hr::HostnameRecord> rec;
        try {
            rec = hr::get_by_hostname(pool, name);
        } catch (const std::exception&) {
            continue;
        }
        if (rec && rec->autopilot_enabled == 1 && rec->fleet_state != "fleet_unmanaged")
            return true;
    }
    return false;
}

std::vector<inv::FleetAssetRow> adoptable_group_members(db::Pool& pool,
                                                        db::certificates::GroupNames& groups,
                                                        const inv::FleetAssetRow& endpoint) {
    const std::vector<std::string>* names = nullptr;
    try {
        names = &groups.group_for(endpoint.hostname);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget,
                      "adopt: could not resolve the certificate group; adopting the clicked "
                      "endpoint only",
                      {{"hostname", endpoint.hostname}, {"error", e.what()}});
        return {};
    }
    std::vector<inv::FleetAssetRow> out;
    for (const auto& name : *names) {
        if (db::store_support::ascii_iequals(name, endpoint.hostname)) continue;
        try {
            auto rec = hr::get_by_hostname(pool, name);
            if (!rec || rec->fleet_state != "fleet_unmanaged" ||
                rec->proof_state != "served_observed")
                continue;
            out.push_back(inv::fleet_asset_row_from_hostname_record(pool, *rec));
        } catch (const std::exception&) {
        }
    }
    return out;
}

void adopt_group_member(db::Pool& pool, db::certificates::GroupNames& groups,
                        const inv::FleetAssetRow& member,
                        const db::renewal_profiles::RenewalProfileRow& profile) {
    std::string asset_id;
    if (member.inventory_asset_id) {
        asset_id = *member.inventory_asset_id;
    } else {
        asset_id =
            inv::upsert_inventory_asset(pool, member.hostname, member.port, "inventory_promoted");
        best_effort(
            [&] { inv::backfill_probe_from_scans(pool, asset_id, member.hostname, member.port); });
        best_effort([&] { inv::link_fleet_inventory(pool, member.id, asset_id); });
    }
    // Managed with the profile it was adopted with, never without one.
    const auto record = hr::ensure(pool, member.hostname, "scan");
    hr::set_renewal_policy(pool, record.id, core::ProfileId::stored(profile.id));
    adopt_one_endpoint(pool, groups, member.id, member.hostname, asset_id, profile);
}

}  // namespace api::ui::manage_actions
