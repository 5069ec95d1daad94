#pragma once
// What the adopt and policy actions share: the audit row of a profile
// assignment, the refusal of an HTTP-01 profile for a replicated
// certificate, and the key adoption a key-keeping profile needs.
#include <optional>
#include <string>
#include <vector>

#include "api/ui/manage_actions/dispatcher.hpp"
#include "db/renewals/renewal_profiles.hpp"

namespace api::ui::manage_actions {

void audit_profile_assignment(const ActionContext& ctx, const std::string& via,
                              const std::string& profile_id, const std::string& profile_name,
                              const std::vector<std::string>& applied_to);

std::optional<http::ApiError> refuse_http01_profile_for_replicated_certificate(
    const ActionContext& ctx, const db::renewal_profiles::RenewalProfileRow& profile);

// The name under which a Vesko adopts an endpoint's key. Never fails.
std::string adopt_key_primary_domain(db::Pool& pool, const std::string& hostname);

// For a profile that keeps the private key: adopt_key to every replica that
// does not hold it yet and to the endpoint's own Vesko. Never fails.
void dispatch_adopt_key_for_reuse(const ActionContext& ctx,
                                  const db::renewal_profiles::RenewalProfileRow& profile);

}  // namespace api::ui::manage_actions
