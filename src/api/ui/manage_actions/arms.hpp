#pragma once
// The arms of the dispatcher, one overload per ManageAction alternative.
// Each reads what it needs, checks the live state, refuses (throwing an
// http::ApiError or a typed core::Error) or calls the service, records, and
// answers.
#include "dto/manage_action.hpp"
#include "dto/manage_view.hpp"
#include "api/ui/manage_actions/dispatcher.hpp"

namespace api::ui::manage_actions {

namespace ma = dto::manage_action;
using dto::ActionResult;

ActionResult run_arm(const ActionContext& ctx, const ma::Renew& a);
ActionResult run_arm(const ActionContext& ctx, const ma::EmergencyRenew& a);
ActionResult run_arm(const ActionContext& ctx, const ma::AdoptKey& a);
ActionResult run_arm(const ActionContext& ctx, const ma::ProbeNow& a);
ActionResult run_arm(const ActionContext& ctx, const ma::ScanNow& a);
ActionResult run_arm(const ActionContext& ctx, const ma::Revoke& a);
ActionResult run_arm(const ActionContext& ctx, const ma::Demote& a);
ActionResult run_arm(const ActionContext& ctx, const ma::Adopt& a);
ActionResult run_arm(const ActionContext& ctx, const ma::Autopilot& a);
ActionResult run_arm(const ActionContext& ctx, const ma::RenameVesko& a);
ActionResult run_arm(const ActionContext& ctx, const ma::RenewalConfig& a);
ActionResult run_arm(const ActionContext& ctx, const ma::Policy& a);
ActionResult run_arm(const ActionContext& ctx, const ma::DnsVerify& a);
ActionResult run_arm(const ActionContext& ctx, const ma::CancelRenewal& a);
ActionResult run_arm(const ActionContext& ctx, const ma::RetryVerification& a);
ActionResult run_arm(const ActionContext& ctx, const ma::VerifyFailedRenewal& a);
ActionResult run_arm(const ActionContext& ctx, const ma::VerifyGrace& a);
ActionResult run_arm(const ActionContext& ctx, const ma::WildcardAddHost& a);
ActionResult run_arm(const ActionContext& ctx, const ma::WildcardRemoveHost& a);
ActionResult run_arm(const ActionContext& ctx, const ma::DeliverReplica& a);
ActionResult run_arm(const ActionContext& ctx, const ma::DeployVesko& a);
ActionResult run_arm(const ActionContext& ctx, const ma::ReenrollVesko& a);
ActionResult run_arm(const ActionContext& ctx, const ma::DisableVesko& a);
ActionResult run_arm(const ActionContext& ctx, const ma::EnableVesko& a);
ActionResult run_arm(const ActionContext& ctx, const ma::RemoveFromCertificate& a);
ActionResult run_arm(const ActionContext& ctx, const ma::Delete& a);

}  // namespace api::ui::manage_actions
