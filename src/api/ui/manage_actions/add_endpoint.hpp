#pragma once
// POST /manage/endpoints under /api/ui: an operator adds an endpoint by hand
// (a host name and port one Vesko serves, a renewal profile, extra names)
// and its first issuance is queued at once.
#include <string>

#include "dto/manage_view.hpp"
#include "dto/requests.hpp"
#include "runtime/app_state.hpp"
#include "auth/context.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "http/message.hpp"

namespace api::ui::manage_actions {

// Refusals are thrown as http::ApiError (or typed core::Error). Waits on the
// first issuance's pre-flight: run it off the work pool.
dto::AddEndpointResult add_endpoint(AppState& state, const ::auth::AuthContext& caller,
                                    const dto::AddEndpointRequest& request);

// Takes one freshly minted extra name under management with the profile.
void adopt_add_endpoint_san(db::Pool& pool, db::certificates::GroupNames& groups,
                            const std::string& name, const core::ProfileId& profile_id,
                            const db::renewal_profiles::RenewalProfileRow& profile);

// The route's handler: a deferred answer from services::long_ops.
http::Response add_endpoint_route(AppState& state, http::Request& req);

}  // namespace api::ui::manage_actions
