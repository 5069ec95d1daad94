/*
 * Builds the table that ties each path of the web application's JSON API to its handler. Building
 * it runs no handler: each lambda keeps its own copy of the state pointer and dereferences it when
 * a request arrives. Bindings go through the guarded wrapper, and the finished router is taken
 * from it at the end.
 */
#include "api/ui/routes.hpp"

#include "api/ui/access.hpp"
#include "api/ui/activity_page.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/event_stream.hpp"
#include "api/ui/internal_ca.hpp"
#include "api/ui/manage/detail.hpp"
#include "api/ui/manage/drawers.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/manage_actions/add_endpoint.hpp"
#include "api/ui/manage_actions/dispatcher.hpp"
#include "api/ui/options.hpp"
#include "api/ui/policy.hpp"
#include "api/ui/settings/frame.hpp"
#include "api/ui/settings/logging_page.hpp"
#include "api/ui/settings/page.hpp"
#include "api/ui/settings/profiles.hpp"
#include "api/ui/veskos.hpp"

namespace api::ui {

http::Router routes(const AppStatePtr& state) {
    using Q = http::Request;
    // Bind new routes on this object, not on the router it returns, or they miss the guard. The
    // table argument selects which rule set applies, so a new path needs its rule there as well.
    authorization::GuardedRoutes ui(state, authorization::GuardedRoutes::Table::ui);
    ui.get("/activity", [state](Q& q) { return activity::activity_monitor(*state, q); });
    ui.get("/events", [state](Q& q) { return events::events_stream(*state, q); });
    ui.get("/access", [state](Q& q) { return access::access_page(*state, q); });
    ui.post("/access/action", [state](Q& q) { return access::access_action(*state, q); });
    ui.get("/internal-ca", [state](Q& q) { return internal_ca::internal_ca_page(*state, q); });
    ui.post("/internal-ca/action",
            [state](Q& q) { return internal_ca::internal_ca_action(*state, q); });
    ui.get("/policy", [state](Q& q) { return policy::policy_page(*state, q); });
    ui.post("/policy/action", [state](Q& q) { return policy::policy_action(*state, q); });
    // "options" would also fit the :fleet_id pattern bound below, so this fixed path has to keep
    // precedence over it.
    ui.get("/manage/options", [state](Q& q) { return options::manage_options(*state, q); });

    // Manage page reads: the list and the per-endpoint drawers.
    ui.get("/manage", [state](Q& q) { return manage::manage_page(*state, q); });
    // Segments that start with a colon are parameters. The drawers below extend this path by one
    // more segment, so they do not compete with it.
    ui.get("/manage/:fleet_id", [state](Q& q) { return manage::row_detail(*state, q); });
    ui.get("/manage/:fleet_id/findings",
           [state](Q& q) { return manage::findings_drawer(*state, q); });
    ui.get("/manage/:fleet_id/renewals",
           [state](Q& q) { return manage::renewals_drawer(*state, q); });
    ui.get("/manage/:fleet_id/vesko-ops",
           [state](Q& q) { return manage::vesko_ops_drawer(*state, q); });

    ui.get("/veskos", [state](Q& q) { return veskos::veskos_page(*state, q); });
    // Enrolling has no id yet, hence the fixed segment; the action route below names an existing
    // id and is one segment longer.
    ui.post("/veskos/enroll", [state](Q& q) { return veskos::enroll_vesko(*state, q); });
    ui.get("/veskos/:id", [state](Q& q) { return veskos::vesko_detail(*state, q); });
    ui.post("/veskos/:id/action", [state](Q& q) { return veskos::vesko_action(*state, q); });
    ui.get("/settings", [state](Q& q) { return settings::settings_page(*state, q); });
    ui.get("/settings/logging", [state](Q& q) { return settings::logging_page(*state, q); });
    ui.post("/settings/action", [state](Q& q) { return settings::settings_action(*state, q); });
    ui.get("/settings/renewal-profiles/:id",
           [state](Q& q) { return settings::renewal_profile_detail(*state, q); });

    // Adding an endpoint has no fleet id to address, so it stands apart from the per-row action
    // route that follows.
    ui.post("/manage/endpoints",
            [state](Q& q) { return manage_actions::add_endpoint_route(*state, q); });
    ui.post("/manage/:fleet_id/action",
            [state](Q& q) { return manage_actions::fleet_action(*state, q); });
    // Comes last because the router has to hold every binding made above.
    return ui.router();
}

}  // namespace api::ui
