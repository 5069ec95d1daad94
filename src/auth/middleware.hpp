#pragma once
// The outer guards of the operator surface: only human users (any role) pass.
// Each answers other callers in the form its clients expect.
#include "runtime/app_state.hpp"
#include "http/router.hpp"

namespace auth::middleware {

// Administrative /api routes: 401 text "admin authentication required".
http::Middleware require_admin(AppStatePtr state);
// /api/ui routes: 401 {"error":"admin authentication required","state":null}.
http::Middleware require_admin_json(AppStatePtr state);
// Web application pages: 303 to "/login" (path "/") or "/login?next=<path>".
http::Middleware require_admin_html(AppStatePtr state);

// A request that may change something (any method but GET, HEAD and
// OPTIONS), carries a session cookie and names another origin in its Origin
// (or, without one, its Referer) is refused: 403 in the operator envelope,
// "Cross-origin request refused". SameSite cookies still reach a sibling
// origin (another port, another subdomain).
http::Middleware refuse_cross_origin_writes(AppStatePtr state);

// The redirect target for an anonymous page request.
std::string login_redirect_location(const std::string& path);

}  // namespace auth::middleware
