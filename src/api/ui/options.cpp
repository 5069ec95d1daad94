/*
 * Answers the Manage page's pick lists in one response, after checking that the caller may access
 * the dashboard. Renewal profiles are copied unfiltered, agents only when active, and both keep
 * the order their queries return.
 */
#include "api/ui/options.hpp"

#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "dto/manage_view.hpp"
#include "auth/extract.hpp"
#include "db/fleet/agents.hpp"
#include "db/renewals/renewal_profiles.hpp"

namespace api::ui::options {

http::Response manage_options(AppState& state, http::Request& req) {
    authorization::require_capability(::auth::extract_auth_context(state, req),
                                      ::auth::Capability::access_dashboard);
    dto::ManageOptions out;
    for (const auto& p : db::renewal_profiles::list(*state.pool))
        out.renewal_profiles.push_back(
            {p.id, p.name, p.email, p.staging, p.issuance_path, p.delivery_mode});
    // The status is compared exactly, so an agent with any other status is left out of the list.
    for (const auto& a : db::agents::list_agents(*state.pool))
        if (a.status == "active") out.agents.push_back({a.id, a.name, a.status});
    return answer(out);
}

}  // namespace api::ui::options
