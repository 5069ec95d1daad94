#pragma once
// The approval gate: an operation that needs a second person's approval
// names an approval request, which must be approved for exactly this kind of
// operation and target, unexpired and unused; consuming it records that in
// the audit log and spends it for good.
#include <array>
#include <string>
#include <string_view>

#include "auth/context.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/base/pool.hpp"
#include "db/renewals/approvals.hpp"

namespace services::approval_gates {

enum class ApprovalGateType {
    asset_adoption_production_approve,
    ca_ceremony_production_accept,
    remote_ostrel_production_deployment_approve,
    binding_activate,
    policy_enforcement_enable,
    ca_intermediate_rotate,
    ca_root_or_intermediate_revoke,
    renewal_force_production,
    renewal_controller_change,
    renewal_disable_production,
    renewal_campaign_start,
    migration_public_to_private_cutover,
    break_glass_approve,
    break_glass_acknowledge,
    dev_root_key_export_acknowledge,
    service_account_broad_scope_create,
};

inline constexpr std::array<std::string_view, 16> kGateTypeTexts = {
    "asset.adoption.production.approve",
    "ca_ceremony.production.accept",
    "remote_ostrel.production_deployment.approve",
    "binding.activate",
    "policy.enforcement.enable",
    "ca.intermediate.rotate",
    "ca.root_or_intermediate.revoke",
    "renewal.force.production",
    "renewal.controller.change",
    "renewal.disable.production",
    "renewal.campaign.start",
    "migration.public_to_private.cutover",
    "break_glass.approve",
    "break_glass.acknowledge",
    "dev.root_key_export.acknowledge",
    "service_account.broad_scope.create",
};

// The text form the `gate_type` column holds.
constexpr std::string_view gate_type_text(ApprovalGateType g) {
    return kGateTypeTexts[static_cast<std::size_t>(g)];
}

// The request when it satisfies the gate for this target kind; otherwise an
// error naming the first check that failed. Changes nothing.
db::approvals::ApprovalRequestRow require_satisfied_approval(
    db::Pool& pool, const std::string& request_id, ApprovalGateType gate,
    const std::string& target_kind, const core::Clock& clock = *core::system_clock());

// Checks the request, writes the "approval_consumed" audit row and marks the
// request consumed by the caller. No transaction: when another caller
// consumed it in between, the audit row stays and this fails with
// "... could not be consumed".
void consume_satisfied_approval(db::Pool& pool, const std::string& request_id,
                                ApprovalGateType gate, const std::string& target_kind,
                                const auth::AuthContext& caller, const std::string& action,
                                const core::Clock& clock = *core::system_clock());

// The consuming half inside the caller's transaction, for a request
// require_satisfied_approval passed: the approval is spent only when the
// work it allows commits with it. Throws ApprovalNotConsumed when another
// caller consumed it first.
struct ApprovalNotConsumed : core::Error {
    using core::Error::Error;
};
void consume_approval_in(pqxx::transaction_base& tx, const std::string& request_id,
                         ApprovalGateType gate, const std::string& target_kind,
                         const db::approvals::ApprovalRequestRow& checked, const std::string& actor,
                         const std::string& action);

}  // namespace services::approval_gates
