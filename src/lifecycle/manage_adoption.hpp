#pragma once
// Taking endpoints under management: the writes for one endpoint, and the
// still unmanaged, seen-serving members of its certificate group that are
// adopted with it. Every caller (the Manage page's adopt, the manual add,
// the deployment close) adopts through these, so all adopt alike. Nothing
// here audits or emits events: the caller does.
//
// The group questions of one action go through one `GroupNames`, so an
// action loads the renewal-group index once however many members it adopts.
#include <string>
#include <vector>

#include "db/inventory/inventory.hpp"
#include "db/base/pool.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/renewals/renewal_profiles.hpp"

namespace api::ui::manage_actions {

// The management writes for an endpoint whose inventory asset is known.
// Only the fleet-state write can fail it; later writes are best effort.
// `fleet_id` may name the hostname record or one of its servings.
void adopt_one_endpoint(db::Pool& pool, db::certificates::GroupNames& groups,
                        const std::string& fleet_id, const std::string& hostname,
                        const std::string& asset_id,
                        const db::renewal_profiles::RenewalProfileRow& profile);

// True when another member of the hostname's group is managed and on
// autopilot. Never fails: an unresolvable group gives false.
bool certificate_is_on_autopilot(db::Pool& pool, db::certificates::GroupNames& groups,
                                 const std::string& hostname);

// The unmanaged, "served_observed" members of the endpoint's group, in
// group order. Never fails: an unresolvable group is logged and gives none.
std::vector<db::inventory::FleetAssetRow> adoptable_group_members(
    db::Pool& pool, db::certificates::GroupNames& groups,
    const db::inventory::FleetAssetRow& endpoint);

// The whole adoption of one member, its inventory asset found or made
// first and the profile bound to its host name before it is managed. Fails
// only when the asset, the profile binding or the fleet state cannot be
// written.
void adopt_group_member(db::Pool& pool, db::certificates::GroupNames& groups,
                        const db::inventory::FleetAssetRow& member,
                        const db::renewal_profiles::RenewalProfileRow& profile);

}  // namespace api::ui::manage_actions
