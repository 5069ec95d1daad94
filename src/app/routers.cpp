#include "app/routers.hpp"

#include <string>

#include "api/acceptance_policy.hpp"
#include "api/admin/audit.hpp"
#include "api/admin/break_glass.hpp"
#include "api/admin/ca.hpp"
#include "api/admin/profiles.hpp"
#include "api/auth.hpp"
#include "api/badges.hpp"
#include "api/certificates.hpp"
#include "api/enrollment.hpp"
#include "api/spa.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/installer.hpp"
#include "api/ui/routes.hpp"
#include "auth/middleware.hpp"
#include "health/health.hpp"
#include "http/health.hpp"
#include "http/request_log.hpp"
#include "mcp/mod.hpp"

namespace {

using api::ui::authorization::GuardedRoutes;
using Q = http::Request;

// Layers every listener shares. The body limit itself is enforced by the
// listener before a handler runs. The request log only writes a line, so it
// leaves a route's blocking rule as it is.
http::Router& common_layers(http::Router& r) {
    return r.layer(http::request_log(), http::Blocking::never);
}

// Routes of /api outside /ui (patterns relative to /api).
void api_routes(GuardedRoutes& api, const AppStatePtr& state) {
    api.post("/auth/login", [state](Q& q) { return api::auth::login(*state, q); });
    api.post("/auth/logout", [state](Q& q) { return api::auth::logout(*state, q); });
    api.post("/ca/issue", [state](Q& q) { return api::certificates::issue(*state, q); });
    api.post("/ca/revoke/:id", [state](Q& q) { return api::certificates::revoke(*state, q); });
    api.post("/ca/token", [state](Q&) { return enrollment::create_token(*state); });
    api.get("/admin/audit", [state](Q& q) { return api::admin::list_audit(*state, q); });
    api.post("/admin/break-glass/issue",
             [state](Q& q) { return api::admin::break_glass_issue(*state, q); });
    api.get("/admin/ca/info", [state](Q& q) { return api::admin::ca_info(*state, q); });
    api.post("/admin/ca/reload-intermediate",
             [state](Q& q) { return api::admin::reload_intermediate(*state, q); });
    api.post("/admin/ca/rotate",
             [state](Q& q) { return api::admin::rotate_intermediate(*state, q); });
    api.get("/admin/profiles", [state](Q& q) { return api::admin::list_profiles(*state, q); });
    api.get("/admin/profiles/:id", [state](Q& q) { return api::admin::get_profile(*state, q); });
    api.put("/admin/profiles/:id", [state](Q& q) { return api::admin::put_profile(*state, q); });
    api.del("/admin/profiles/:id", [state](Q& q) { return api::admin::delete_profile(*state, q); });
}

http::Response not_found(Q&) {
    return http::Response::empty(404);
}

// `guard` in front of every request whose path is `prefix` or lies under it,
// whether or not a route matches. The decoded path is what routing matches
// segment by segment, so an encoded spelling of the prefix is caught too.
http::Middleware under_prefix(std::string prefix, http::Middleware guard) {
    return
        [prefix = std::move(prefix), guard = std::move(guard)](Q& req, const http::Handler& next) {
            const std::string_view path = req.path;
            const bool inside = path.starts_with(prefix) &&
                                (path.size() == prefix.size() || path[prefix.size()] == '/');
            return inside ? guard(req, next) : next(req);
        };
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
    // A browser form post that answers a download: gated by the capability
    // alone, not by the pages' sign-in redirect.
    http::Router installer;
    installer.post("/veskos/installer/download",
                   [state](Q& q) { return api::ui::installer::download_installer(*state, q); });
    installer.layer(api::ui::authorization::preflight_manage_fleet(state));
    http::Router r;
    r.merge(pages);
    r.merge(installer);
    r.fallback(files);
    return r;
}

}  // namespace

namespace api {

http::Router ui_admin_router(const AppStatePtr& state) {
    GuardedRoutes api(state, GuardedRoutes::Table::api);
    api_routes(api, state);
    http::Router r;
    r.merge(api.router());
    r.nest("/ui", ui::routes(state));
    // Not the web application's index page for a mistyped API path.
    r.fallback(not_found);
    return r;
}

}  // namespace api

http::Router build_ui_router(const AppStatePtr& state) {
    http::Router r;
    r.nest("/api", api::ui_admin_router(state));
    if (auto mcp = mcp::routes(state, state->mcp)) r.nest("/mcp", *mcp);
    r.merge(spa_router(state));
    r.layer(under_prefix("/api/ui", auth::middleware::require_admin_json(state)));
    r.layer(auth::middleware::refuse_cross_origin_writes(state), http::Blocking::never);
    return std::move(common_layers(r));
}

namespace api {

http::Router vesko_rest_router(const AppStatePtr& state) {
    http::Router api;
    api.merge(api::certificates::vesko_rest_routes(state));
    // The CA's certificates come from its memory (every new leaf names the
    // chain as its issuer): answered on the I/O thread, whatever the database does.
    api.get(
        "/ca/root", [state](Q&) { return enrollment::root_cert(*state); }, http::Blocking::never);
    api.get(
        "/ca/chain", [state](Q&) { return enrollment::chain_cert(*state); }, http::Blocking::never);
    api.get(
        "/ca/chain/:fingerprint",
        [state](Q& q) { return enrollment::issuer_chain_cert(*state, q.param("fingerprint")); },
        http::Blocking::never);
    // These three answer from memory too.
    api.get(
        "/ca/acceptance-policy/signer",
        [state](Q&) { return acceptance_policy::signer_public_key(*state); },
        http::Blocking::never);
    api.get(
        "/badges/:target", [](Q& q) { return badges::serve(q.param("target")); },
        http::Blocking::never);
    api.get(
        "/badges/:target/verify", [](Q& q) { return badges::verify(q.param("target")); },
        http::Blocking::never);
    return api;
}

}  // namespace api

http::Router build_vesko_rest_router(const AppStatePtr& state) {
    http::Router r;
    // Answered on the I/O thread: see liveness_handler and vesko_rest_routes.
    r.get("/health", http::liveness_handler, http::Blocking::never);
    r.get("/readyz", health::readyz_handler(state));
    r.nest("/api", api::vesko_rest_router(state));
    return std::move(common_layers(r));
}

http::Router build_enroll_router(const AppStatePtr& state) {
    http::Router r;
    r.post("/enroll", [state](Q& q) { return enrollment::enroll(*state, q); });
    r.get("/health", http::liveness_handler, http::Blocking::never);
    return std::move(common_layers(r));
}
