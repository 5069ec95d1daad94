#pragma once
// The Manage page's per-endpoint drawers that read one fact family each:
// the last probe's findings with the score they give, the renewal history
// and the serving Vesko with its pending commands. They write nothing and
// degrade a failed secondary read to an empty part.
#include <string>
#include <string_view>

#include "dto/manage_view.hpp"
#include "runtime/app_state.hpp"
#include "core/time.hpp"
#include "db/inventory/inventory.hpp"
#include "db/base/pool.hpp"
#include "http/message.hpp"

namespace api::ui::manage {

// The fleet asset the path names; 404 "no fleet asset <id>" when none does.
// A failed read throws on (answered 500).
db::inventory::FleetAssetRow require_fleet_asset(
    db::Pool& pool, const std::string& fleet_id,
    db::inventory::AssetFacts facts = db::inventory::AssetFacts::with_divergence);

// The drawer's tier for a scoring::tier label; any other label is a
// broken invariant (std::logic_error).
dto::Tier tier_dto(std::string_view label);

std::string_view renewal_history_status_label(std::string_view status);
std::string_view vesko_health_label(std::string_view serving_status);
std::string_view command_status_label(std::string_view status);

// The findings of the endpoint's last probe, enriched with the Ostrel's own
// checks, the score they give and the endpoint drawer's offers. A failed
// asset or scan read throws (500); a failed review read lists none.
struct EstateSnapshot;
// With the kept estate, the offers' group reads come from memory.
dto::FindingsDrawer build_findings_drawer(db::Pool& pool, const std::string& fleet_id,
                                          core::TimePoint now,
                                          const EstateSnapshot* estate = nullptr);
dto::RenewalsDrawer build_renewals_drawer(db::Pool& pool, const std::string& fleet_id,
                                          core::TimePoint now);
dto::VeskoOpsDrawer build_vesko_ops_drawer(db::Pool& pool, const std::string& fleet_id);

http::Response findings_drawer(AppState& state, http::Request& req);
http::Response renewals_drawer(AppState& state, http::Request& req);
http::Response vesko_ops_drawer(AppState& state, http::Request& req);

}  // namespace api::ui::manage
