#pragma once
// Offer lists and key facts the Manage drawers share. Pure: they read no
// database and never fail.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dto/manage_view.hpp"
#include "core/time.hpp"
#include "manage_domain/detail.hpp"

namespace api::ui::manage {

// The Vesko drawer's offers: re-enroll or deploy, enable or disable by the
// agent's status, rename when the agent is known.
std::vector<dto::MutationOffer> vesko_ops_offers(
    bool agent_found, const std::optional<std::string>& agent_status,
    std::optional<std::pair<std::string, std::string>> rename);

// The facts the endpoint drawer's offers are decided from.
struct OfferFacts {
    std::optional<std::string> adoptable_key_path;
    std::optional<std::string> vesko_id;
    std::optional<std::string> checklist_delivery_mode;
    std::optional<std::string> checklist_issuance_path;
    std::optional<std::string> renewal_profile_id;
    std::optional<std::string> profile_issuance_path;
    std::optional<std::vector<dto::WildcardHost>> wildcard_hosts;
    std::optional<std::string> renewal_id;
    std::string fleet_state;
    std::string effective_proof_state;
    std::string hostname;
    std::string agent_status;
    std::vector<dto::CertificateRef> certificates;
    std::string primary_action_label;
    std::int64_t serving_count = 0;
    std::int32_t verify_grace_seconds = 0;
    dto::FilterCategory filter_category = dto::FilterCategory::healthy;
    manage_domain::row_state::RowActionKind primary_action_kind =
        manage_domain::row_state::RowActionKind::Drawer;
    bool local_scanner_available = false;
    bool held_by_vesko = false;
    bool is_san_member = false;
    bool excluded_from_renewal = false;
    bool vesko_suspended = false;
    bool failed_first_issuance = false;
    bool vesko_connected = false;
    bool renewing = false;
    bool autopilot_enabled = false;
    bool renewal_policy_set = false;
    bool wildcard_group_member = false;
    bool retry_verification = false;
};

// The card's primary action as buttons; "Mark Verified" brings "Review
// Activity" beside it.
std::vector<dto::RowAction> detail_actions(const manage_domain::detail::ManageDetailAction& card,
                                           const std::optional<std::string>& profile_id);

// Every change the drawer offers for the endpoint right now, in order.
std::vector<dto::MutationOffer> detail_offers(const OfferFacts& f);

}  // namespace api::ui::manage
