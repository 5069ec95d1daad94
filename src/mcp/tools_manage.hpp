#pragma once
// The estate as the Manage page shows it, for MCP clients: every row of the
// Manage list flattened (a group's covered members listed beside their
// primary) with the page's summary counts.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dto/manage_view.hpp"
#include "runtime/app_state.hpp"
#include "mcp/auth.hpp"

namespace mcp::tools_manage {

struct EstateRow {
    std::string fleet_id;
    std::string hostname;
    std::int32_t port = 0;
    api::ui::dto::FilterCategory filter_category = api::ui::dto::FilterCategory::healthy;
    std::string state_label;
    std::optional<std::string> vesko_name;
    std::vector<std::string> serving_veskos;
    bool serving_declared = false;
    std::optional<std::string> cert_not_after;
    bool managed = false;
    bool autopilot_enabled = false;
    std::optional<std::string> renewal_profile;
    bool certificate_only = false;
    std::optional<std::string> group_primary;  // the top-level row a covered member sits under
};

// Hostname record id -> name of its renewal profile.
using ProfileNames = std::map<std::string, std::string>;

void push_row(std::vector<EstateRow>& out, const api::ui::dto::ManageRow& row,
              std::optional<std::string> group_primary, const ProfileNames& profiles);

nlohmann::json to_json(const EstateRow& row);

// Whether a requested action equals an offered one as JSON values: objects
// by their members in any order, arrays element by element, texts byte for
// byte, numbers by value and kind (1 and 1.0 differ).
bool same_action(const nlohmann::json& a, const nlohmann::json& b);

// The first mutate offer equal to the requested action, replayed through
// the fleet action dispatcher as the token (its acting role, actor
// "user:mcp:<id>"); the tool result of that, or of there being none.
nlohmann::json replay_offered(AppState& state, const auth::McpIdentity& identity,
                              const std::string& fleet_id, const nlohmann::json& requested,
                              const std::vector<api::ui::dto::MutationOffer>& offers);

// {"rows", "summary", "total"}; a blank q is no filter, any other is handed
// to the Manage list builder as it is.
nlohmann::json get_estate(AppState& state, const std::optional<std::string>& q);

}  // namespace mcp::tools_manage
