#pragma once
// Assembles the routers of the three listeners.
//
// Every /api and /api/ui route of the UI listener is mounted through
// api::ui::authorization::GuardedRoutes, which takes the route's guards from
// the rule table and refuses (std::logic_error while the router is built) a
// route the table does not hold. To add an operator route:
//   1. add its rule to api_route_rules() or ui_route_rules()
//      (src/api/ui/authorization.cpp): method, pattern, capabilities;
//   2. mount it in api_routes() in src/routers.cpp or in api::ui::routes()
//      (src/api/ui/routes.cpp):
//        ui.get("/manage", [state](http::Request& q) { return manage::page(*state, q); });
//      (ui patterns are relative to /api/ui, api patterns to /api).
// Handlers that need a capability chosen by the request body still call
// require_capability themselves.
#include "runtime/app_state.hpp"
#include "http/router.hpp"

namespace api {
// The /api router of the UI listener: login and logout, the administrative
// routes, and /ui. Unknown paths under /api answer 404.
http::Router ui_admin_router(const AppStatePtr& state);
// The /api router of the Vesko REST listener: badges, the CA's root and
// chain, the acceptance-policy signer, CRL and OCSP; no sign-in or
// capability layer on any of them.
http::Router vesko_rest_router(const AppStatePtr& state);
}  // namespace api

// UI listener: the operator API under /api, the web application. Every path
// under /api/ui (unknown ones and wrong methods included) answers an
// anonymous caller 401 before routing decides.
http::Router build_ui_router(const AppStatePtr& state);
// Vesko REST listener: /health, /readyz and the Vesko API under /api.
http::Router build_vesko_rest_router(const AppStatePtr& state);
// Enrollment listener: /health and POST /enroll.
http::Router build_enroll_router(const AppStatePtr& state);
