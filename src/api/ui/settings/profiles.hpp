#pragma once
// Renewal profiles on the Settings page: what an operator may submit, what
// the stored providers allow, and the page form of a stored row.
#include <string>
#include <vector>

#include "dto/pages.hpp"
#include "dto/requests.hpp"
#include "runtime/app_state.hpp"
#include "db/base/pool.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "http/message.hpp"

namespace api::ui::settings {

// The input trimmed and checked (400 with the first failing rule's text);
// the built-in CA lane forces staging and ARI off, Let's Encrypt and no
// DNS provider.
db::renewal_profiles::RenewalProfileFields validated_profile_input(
    const dto::RenewalProfileInput& input);
// The chain, DNS provider and certificate provider the profile names must
// exist and fit together (400 otherwise).
void require_provider_rules(db::Pool& pool, const db::renewal_profiles::RenewalProfileFields& p);
// 400 "Stored deploy window is invalid" for a window of another shape.
dto::RenewalProfile profile_from_row(const db::renewal_profiles::RenewalProfileRow& row,
                                     std::vector<std::string> endpoints);

// GET /settings/renewal-profiles/:id under /api/ui.
http::Response renewal_profile_detail(AppState& state, http::Request& req);

}  // namespace api::ui::settings
