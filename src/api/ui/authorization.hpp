#pragma once
// Capability gates of the operator API: one capability, or any of a short
// list, per route. A refusal is logged at WARN and answered 403 in the error
// envelope. Handlers whose capability depends on the body call the same gates.
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/app_state.hpp"
#include "auth/capabilities.hpp"
#include "core/error.hpp"
#include "http/router.hpp"

namespace api::ui::authorization {

inline constexpr std::string_view kNotAuthorized = "You are not authorized to perform this action";

// Throws core::Error(forbidden, kNotAuthorized) when refused.
void require_capability(const ::auth::AuthContext& ctx, ::auth::Capability capability);
void require_any_capability(const ::auth::AuthContext& ctx,
                            const std::vector<::auth::Capability>& capabilities);

// The 403 answer: {"error": kNotAuthorized, "state": null, "refused": false}.
http::Response denied_response();

// Route layers; the request reaches the handler only when the gate passes.
http::Middleware preflight_capability(AppStatePtr state, ::auth::Capability capability);
http::Middleware preflight_any_capability(AppStatePtr state,
                                          std::vector<::auth::Capability> capabilities);

http::Middleware preflight_access_dashboard(AppStatePtr state);
http::Middleware preflight_read_audit(AppStatePtr state);
http::Middleware preflight_manage_fleet(AppStatePtr state);
http::Middleware preflight_manage_settings(AppStatePtr state);
http::Middleware preflight_manage_users(AppStatePtr state);
http::Middleware preflight_manage_policy_reviews(AppStatePtr state);
http::Middleware preflight_issue_certificates(AppStatePtr state);
http::Middleware preflight_revoke_certificates(AppStatePtr state);
http::Middleware preflight_break_glass(AppStatePtr state);
http::Middleware preflight_rotate_intermediate(AppStatePtr state);
// Any of issue_certificates, revoke_certificates.
http::Middleware preflight_internal_ca_action(AppStatePtr state);
// Any of manage_settings, delete_acme_accounts.
http::Middleware preflight_settings_action(AppStatePtr state);
// Any of manage_fleet, renew_certificates, revoke_certificates.
http::Middleware preflight_manage_action(AppStatePtr state);

// What a route needs beyond the outer admin guard.
struct RouteRule {
    std::string_view method;  // "GET", "POST", ... or "*" for every method
    std::string_view pattern;
    std::vector<::auth::Capability> any_of;  // empty: no capability (login, logout)
};
// Routes of /api (outer guard require_admin, except /auth/*) and of /api/ui
// (outer guard require_admin_json; patterns relative to /api/ui).
const std::vector<RouteRule>& api_route_rules();
const std::vector<RouteRule>& ui_route_rules();
// The rule for a method and pattern, none when the table has no entry.
std::optional<RouteRule> ui_rule_for(std::string_view method, std::string_view pattern);
std::optional<RouteRule> api_rule_for(std::string_view method, std::string_view pattern);
// The layer a rule asks for (single capability or any-of).
http::Middleware layer_for(AppStatePtr state, const RouteRule& rule);

// Routes that take their guards from a rule table. route() looks the method
// and pattern up in the table and throws std::logic_error when it holds no
// rule, so a router with an unguarded route fails while it is built.
//
//   api table: a rule with capabilities gets require_admin, then its gate;
//              a rule without (login, logout) is public.
//   ui table:  each route gets its gate; require_admin_json is laid over the
//              whole /api/ui prefix by the listener's router (so unknown paths
//              and wrong methods answer 401 to anonymous callers too).
class GuardedRoutes {
  public:
    enum class Table { api, ui };
    GuardedRoutes(AppStatePtr state, Table table) : state_(std::move(state)), table_(table) {}

    GuardedRoutes& route(std::string_view method, std::string_view pattern, http::Handler handler);
    GuardedRoutes& get(std::string_view pattern, http::Handler h) {
        return route("GET", pattern, std::move(h));
    }
    GuardedRoutes& post(std::string_view pattern, http::Handler h) {
        return route("POST", pattern, std::move(h));
    }
    GuardedRoutes& put(std::string_view pattern, http::Handler h) {
        return route("PUT", pattern, std::move(h));
    }
    GuardedRoutes& del(std::string_view pattern, http::Handler h) {
        return route("DELETE", pattern, std::move(h));
    }

    const http::Router& router() const { return router_; }

  private:
    AppStatePtr state_;
    Table table_;
    http::Router router_;
};

}  // namespace api::ui::authorization
