#pragma once
// The endpoint drawer's Next action card: what should happen next, as one
// title, body, readiness chip, blockers and primary action. Pure.
#include <optional>
#include <string>
#include <vector>

#include "dto/manage_view.hpp"
#include "core/time.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/renewals/renewals.hpp"
#include "db/inventory/vantage.hpp"
#include "manage_domain/row_state.hpp"

namespace manage_domain::detail {

struct ManageDetailAction {
    std::string title;
    std::string body;
    std::string readiness_label;
    std::string readiness_class;
    std::vector<std::string> blockers;
    std::vector<api::ui::dto::DnsTxtRecord> dns_txt_records;
    std::optional<std::string> renewal_id;
    std::string primary_action_label;
    row_state::RowActionKind primary_action_kind = row_state::RowActionKind::Drawer;
};

// The facts the card is decided from.
struct DetailFacts {
    std::string fleet_state;
    std::string agent_status;
    std::optional<std::string> last_command_status;
    std::optional<std::string> serving_divergence;
    std::optional<std::string> cert_not_after;
    std::optional<std::string> issuance_path;
    std::optional<std::string> delivery_mode;
    bool vesko_enrolled = false;
    bool has_active_renewal = false;
    bool has_failed_renewal = false;
    bool action_needed = false;
    std::optional<std::string> action_needed_detail;
    bool has_renewal_profile = false;
    bool has_recent_install = false;
    std::optional<std::int32_t> score;
    // The group's latest renewal.
    std::optional<db::renewals::RenewalRow> latest;
    std::string proof_state;
    db::vantage::VantageComparison vantage;
    bool verification_pending = false;
    std::optional<std::string> vesko_name;
    // Proof that the endpoint already serves the failed renewal's certificate.
    std::optional<db::renewals::VerifiedCloseEvidence> evidence;
    // The newest deployment of the in-flight renewal.
    std::optional<db::cert_deployments::CertDeploymentRow> deployment;
};

std::string delivery_blocker_message(bool vesko_enrolled, const std::optional<std::string>& name);

ManageDetailAction derive_manage_detail_action(const DetailFacts& f, core::TimePoint now);

// The certificate-level card of a wildcard header: its title and action from
// the wildcard state, blockers, records and renewal from the derived card.
ManageDetailAction wildcard_detail_action(const row_state::ManageRowState& state,
                                          ManageDetailAction derived);

}  // namespace manage_domain::detail
