#pragma once
// The route table of the web application's JSON API, mounted at /api/ui.
//
// Every route takes its capability layer from ui_route_rules()
// (src/api/ui/authorization.cpp) through GuardedRoutes, so no handler of the
// table can be reached without it; the layer also stands before the 405 of
// a method the path does not bind. The sign-in layer require_admin_json is
// laid over the whole /api/ui prefix by the listener's router.
//
// Further routes are bound in routes() (patterns relative to /api/ui):
//   ui.get("/manage/:fleet_id", ...);
#include "runtime/app_state.hpp"
#include "http/router.hpp"

namespace api::ui {

http::Router routes(const AppStatePtr& state);

}  // namespace api::ui
