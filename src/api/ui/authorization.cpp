/*
 * Decides who may reach the operator routes and turns a refusal into a log entry plus a 403. The
 * `require_` functions evaluate an auth context and throw; `gate` wraps them as middleware that
 * answers the refusal or passes the request on. Two static tables pair method and pattern with the
 * capabilities needed, and `GuardedRoutes::route` looks each route up there while the router is
 * built, then attaches the layers. A route therefore needs its table entry before it can be
 * registered.
 */
#include "api/ui/authorization.hpp"

#include <stdexcept>

#include "http/envelope.hpp"

#include "auth/extract.hpp"
#include "auth/log_target.hpp"
#include "auth/middleware.hpp"
#include "core/logging.hpp"

namespace api::ui::authorization {
namespace {

using ::auth::Capability;

std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out + "]";
}

// Carries only the fixed text; the reason for a refusal goes to the log, so callers log before
// calling this.
[[noreturn]] void refuse() {
    throw core::Error(core::ErrorKind::forbidden, std::string(kNotAuthorized));
}

// The returned closure keeps its own state pointer and capability list, because it runs for
// requests after this call has returned.
http::Middleware gate(AppStatePtr state, std::vector<Capability> any_of) {
    return [state, any_of = std::move(any_of)](http::Request& req, const http::Handler& next) {
        const auto ctx = ::auth::extract_auth_context(*state, req);
        try {
            // A single capability takes its own path so the log entry has one `capability` and
            // `reason` rather than bracketed lists. An empty list goes to the any-of check, which
            // refuses it.
            if (any_of.size() == 1) {
                require_capability(ctx, any_of.front());
            } else {
                require_any_capability(ctx, any_of);
            }
        } catch (const core::Error& e) {
            // Only a refusal becomes the 403; other errors travel on. `next` is called outside the
            // try, so a forbidden error thrown by the handler itself is not answered here.
            if (e.kind() != core::ErrorKind::forbidden) throw;
            return denied_response();
        }
        return next(req);
    };
}

// "api/ui capability denied"; the actor and role fields are left out when
// the caller has none (anonymous callers, agents).
template <class... Rest>
void log_denied(const std::optional<std::string>& actor, const std::optional<std::string>& role,
                const Rest&... rest) {
    using logging::Field;
    constexpr std::string_view kMessage = "api/ui capability denied";
    // A braced field list cannot leave out an element at run time, hence one call for each
    // combination.
    if (actor && role)
        logging::warn(::auth::kLogTarget, kMessage,
                      {Field{"actor", *actor}, Field{"role", *role}, rest...});
    else if (actor)
        logging::warn(::auth::kLogTarget, kMessage, {Field{"actor", *actor}, rest...});
    else if (role)
        logging::warn(::auth::kLogTarget, kMessage, {Field{"role", *role}, rest...});
    else
        logging::warn(::auth::kLogTarget, kMessage, {rest...});
}

}  // namespace

void require_capability(const ::auth::AuthContext& ctx, Capability capability) {
    const auto d = ::auth::capabilities::evaluate(ctx, capability);
    if (d.allowed) return;
    log_denied(d.principal, d.role, logging::Field{"principal_kind", d.principal_kind},
               logging::Field{"capability", d.capability}, logging::Field{"reason", d.reason});
    refuse();
}

// Stops at the first capability that is allowed and logs nothing then, even when earlier ones were
// refused. If none is allowed, a single entry lists the names and reasons in the same order.
void require_any_capability(const ::auth::AuthContext& ctx,
                            const std::vector<Capability>& capabilities) {
    std::vector<::auth::AuthorizationDecision> decisions;
    for (auto c : capabilities) {
        decisions.push_back(::auth::capabilities::evaluate(ctx, c));
        if (decisions.back().allowed) return;
    }
    std::vector<std::string> names, reasons;
    for (const auto& d : decisions) {
        names.push_back(d.capability);
        reasons.push_back(d.reason);
    }
    // The decisions all concern the same context, so the first one supplies the caller's identity.
    // An empty list has none: it is logged with kind `unknown` and `[]` for both lists, then
    // refused.
    const auto* first = decisions.empty() ? nullptr : &decisions.front();
    log_denied(first ? first->principal : std::nullopt, first ? first->role : std::nullopt,
               logging::Field{"principal_kind", first ? first->principal_kind : "unknown"},
               logging::Field{"capabilities", join(names)},
               logging::Field{"reasons", join(reasons)});
    refuse();
}

http::Response denied_response() {
    return http::ApiError(403, std::string(kNotAuthorized)).to_response();
}

http::Middleware preflight_capability(AppStatePtr state, Capability capability) {
    return gate(std::move(state), {capability});
}
http::Middleware preflight_any_capability(AppStatePtr state, std::vector<Capability> caps) {
    return gate(std::move(state), std::move(caps));
}

// `KORVANE_PREFLIGHT(read_audit)` defines `preflight_read_audit`, which gates on
// `Capability::read_audit`, so the argument must be the enumerator's exact name.
#define KORVANE_PREFLIGHT(name)                                          \
    http::Middleware preflight_##name(AppStatePtr state) {               \
        return preflight_capability(std::move(state), Capability::name); \
    }
KORVANE_PREFLIGHT(access_dashboard)
KORVANE_PREFLIGHT(read_audit)
KORVANE_PREFLIGHT(manage_fleet)
KORVANE_PREFLIGHT(manage_settings)
KORVANE_PREFLIGHT(manage_users)
KORVANE_PREFLIGHT(manage_policy_reviews)
KORVANE_PREFLIGHT(issue_certificates)
KORVANE_PREFLIGHT(revoke_certificates)
KORVANE_PREFLIGHT(break_glass)
KORVANE_PREFLIGHT(rotate_intermediate)
#undef KORVANE_PREFLIGHT

http::Middleware preflight_internal_ca_action(AppStatePtr state) {
    // Passing proves one of the two, not which: a caller holding only revoke_certificates gets
    // through, so this does not settle which action that caller may take.
    return gate(std::move(state),
                {Capability::issue_certificates, Capability::revoke_certificates});
}
http::Middleware preflight_settings_action(AppStatePtr state) {
    return gate(std::move(state), {Capability::manage_settings, Capability::delete_acme_accounts});
}
http::Middleware preflight_manage_action(AppStatePtr state) {
    return gate(std::move(state), {Capability::manage_fleet, Capability::renew_certificates,
                                   Capability::revoke_certificates});
}

const std::vector<RouteRule>& api_route_rules() {
    using C = Capability;
    // The same pattern may need different capabilities by method: GET on `/admin/profiles/:id`
    // takes access_dashboard, PUT and DELETE take manage_settings.
    static const std::vector<RouteRule> rules = {
        {"POST", "/auth/login", {}},
        {"POST", "/auth/logout", {}},
        {"POST", "/ca/issue", {C::issue_certificates}},
        {"POST", "/ca/revoke/:id", {C::revoke_certificates}},
        {"POST", "/ca/token", {C::manage_fleet}},
        {"POST", "/admin/break-glass/issue", {C::break_glass}},
        {"POST", "/admin/ca/rotate", {C::rotate_intermediate}},
        {"GET", "/admin/ca/info", {C::access_dashboard}},
        {"POST", "/admin/ca/reload-intermediate", {C::rotate_intermediate}},
        {"GET", "/admin/audit", {C::read_audit}},
        {"GET", "/admin/profiles", {C::access_dashboard}},
        {"GET", "/admin/profiles/:id", {C::access_dashboard}},
        {"PUT", "/admin/profiles/:id", {C::manage_settings}},
        {"DELETE", "/admin/profiles/:id", {C::manage_settings}},
    };
    return rules;
}

const std::vector<RouteRule>& ui_route_rules() {
    using C = Capability;
    // Each entry covers every method, so a path has one requirement whatever the verb.
    static const std::vector<RouteRule> rules = {
        {"*", "/activity", {C::access_dashboard}},
        {"*", "/events", {C::access_dashboard}},
        {"*", "/veskos", {C::access_dashboard}},
        {"*", "/veskos/:id", {C::access_dashboard}},
        {"*", "/veskos/enroll", {C::manage_fleet}},
        {"*", "/veskos/:id/action", {C::manage_fleet}},
        {"*", "/settings", {C::access_dashboard}},
        {"*", "/settings/logging", {C::access_dashboard}},
        {"*", "/settings/renewal-profiles/:id", {C::access_dashboard}},
        {"*", "/settings/action", {C::manage_settings, C::delete_acme_accounts}},
        {"*", "/internal-ca", {C::access_dashboard}},
        {"*", "/internal-ca/action", {C::issue_certificates, C::revoke_certificates}},
        {"*", "/access", {C::access_dashboard}},
        {"*", "/access/action", {C::manage_users}},
        {"*", "/policy", {C::read_audit}},
        {"*", "/policy/action", {C::manage_policy_reviews}},
        {"*", "/manage", {C::access_dashboard}},
        {"*", "/manage/options", {C::access_dashboard}},
        {"*", "/manage/:fleet_id", {C::access_dashboard}},
        {"*", "/manage/:fleet_id/findings", {C::access_dashboard}},
        {"*", "/manage/:fleet_id/renewals", {C::access_dashboard}},
        {"*", "/manage/:fleet_id/vesko-ops", {C::access_dashboard}},
        {"*", "/manage/endpoints", {C::manage_fleet}},
        {"*",
         "/manage/:fleet_id/action",
         {C::manage_fleet, C::renew_certificates, C::revoke_certificates}},
    };
    return rules;
}

namespace {
std::optional<RouteRule> find_rule(const std::vector<RouteRule>& rules, std::string_view method,
                                   std::string_view pattern) {
    // Plain text comparison, not path matching: `/veskos/enroll` does not hit the rule for
    // `/veskos/:id`, and `/manage/:id` finds nothing although `/manage/:fleet_id` is listed. The
    // first hit wins, so a `*` entry placed ahead of a method-specific one for the same pattern
    // would hide it.
    for (const auto& r : rules)
        if (r.pattern == pattern && (r.method == "*" || r.method == method)) return r;
    return std::nullopt;
}
}  // namespace

std::optional<RouteRule> ui_rule_for(std::string_view method, std::string_view pattern) {
    return find_rule(ui_route_rules(), method, pattern);
}
std::optional<RouteRule> api_rule_for(std::string_view method, std::string_view pattern) {
    return find_rule(api_route_rules(), method, pattern);
}

http::Middleware layer_for(AppStatePtr state, const RouteRule& rule) {
    // An empty list means no capability is needed, so it must bypass `gate`, which would refuse
    // every caller for such a list.
    if (rule.any_of.empty())
        return [](http::Request& req, const http::Handler& next) { return next(req); };
    return gate(std::move(state), rule.any_of);
}

GuardedRoutes& GuardedRoutes::route(std::string_view method, std::string_view pattern,
                                    http::Handler handler) {
    const bool api = table_ == Table::api;
    const auto rule = api ? api_rule_for(method, pattern) : ui_rule_for(method, pattern);
    if (!rule)
        throw std::logic_error("no route rule for " + std::string(method) + " " +
                               std::string(api ? "/api" : "/api/ui") + std::string(pattern));
    // A router of its own, so the layers added below cover this route alone and not those merged
    // earlier.
    http::Router one;
    one.route(method, pattern, std::move(handler));
    if (!rule->any_of.empty()) {
        if (api) {
            // The layer added last runs first, so require_admin sees the request before the gate
            // does; swapping the two lines would reverse that.
            one.layer(gate(state_, rule->any_of));
            one.layer(::auth::middleware::require_admin(state_));
        } else {
            // The path's gate also stands before its 405.
            one.route_layer(gate(state_, rule->any_of));
        }
    }
    router_.merge(one);
    return *this;
}

}  // namespace api::ui::authorization
