#include "lib.hpp"

#include "api/auth.hpp"
#include "api/certificates.hpp"
#include "api/enrollment.hpp"
#include "api/ui/access.hpp"
#include "api/ui/authorization.hpp"
#include "auth/middleware.hpp"
#include "health.hpp"
#include "http/health.hpp"
#include "http/request_log.hpp"
#include "spa.hpp"

http::Response liveness_answer() {
    return http::liveness();
}

namespace {

// Layers every listener shares. The body limit itself is enforced by the
// listener before a handler runs.
http::Router& common_layers(http::Router& r) {
    return r.layer(http::request_log());
}

// The operator API's /ui routes, each with its capability guard, all behind
// the JSON admin guard.
http::Router ui_routes(const AppStatePtr& state) {
    http::Router ui;
    ui.merge(api::ui::access::routes(state));
    ui.layer(auth::middleware::require_admin_json(state));
    return ui;
}

// The /api router: public login and logout, the administrative routes behind
// require_admin, and /ui.
http::Router ui_admin_router(const AppStatePtr& state) {
    http::Router api;
    api.merge(auth::routes::auth_router(state));
    namespace authz = api::ui::authorization;
    http::Router admin;
    // Each administrative route carries its own capability gate.
    http::Router issue, revoke, token;
    issue.post("/ca/issue",
               [state](http::Request& q) { return api::certificates::issue(*state, q); });
    issue.layer(authz::preflight_issue_certificates(state));
    revoke.post("/ca/revoke/:id",
                [state](http::Request& q) { return api::certificates::revoke(*state, q); });
    revoke.layer(authz::preflight_revoke_certificates(state));
    token.post("/ca/token", [state](http::Request&) { return enrollment::create_token(*state); });
    token.layer(authz::preflight_manage_fleet(state));
    admin.merge(issue);
    admin.merge(token);
    admin.merge(revoke);
    admin.layer(auth::middleware::require_admin(state));
    api.merge(admin);
    api.nest("/ui", ui_routes(state));
    return api;
}

// Pages of the web application that need a signed-in operator; every other
// path (login page, shared assets, "/") is served as it is.
http::Router spa_router(const AppStatePtr& state) {
    auto files = spa::files(spa::dist_dir());
    http::Router pages;
    for (const char* p :
         {"/manage", "/manage/*rest", "/veskos", "/veskos/*rest", "/settings", "/settings/*rest",
          "/internal-ca", "/internal-ca/*rest", "/access", "/access/*rest", "/policy",
          "/policy/*rest", "/activity", "/activity/*rest"})
        pages.get(p, files);
    pages.layer(auth::middleware::require_admin_html(state));
    http::Router r;
    r.merge(pages);
    r.fallback(files);
    return r;
}

}  // namespace

http::Router build_ui_router(const AppStatePtr& state) {
    http::Router r;
    r.nest("/api", ui_admin_router(state));
    r.merge(spa_router(state));
    return std::move(common_layers(r));
}

http::Router build_vesko_rest_router(const AppStatePtr& state) {
    http::Router api;
    http::Router r;
    api.merge(api::certificates::vesko_rest_routes(state));
    api.get("/ca/root", [state](http::Request&) { return enrollment::root_cert(*state); });
    api.get("/ca/chain", [state](http::Request&) { return enrollment::chain_cert(*state); });
    r.get("/health", http::liveness_handler);
    r.get("/readyz", health::readyz_handler(state));
    r.nest("/api", api);
    return std::move(common_layers(r));
}

http::Router build_enroll_router(const AppStatePtr& state) {
    (void)state;
    http::Router r;
    r.get("/health", http::liveness_handler);
    return std::move(common_layers(r));
}
