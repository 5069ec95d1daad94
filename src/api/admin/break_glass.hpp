#pragma once
// POST /api/admin/break-glass/issue: emergency issuance by the built-in CA
// for one allowlisted domain, through the Vesko that serves it.
#include <string>

#include "runtime/app_state.hpp"
#include "core/json/read.hpp"
#include "http/message.hpp"

namespace api::admin {

struct BreakGlassRequest {
    std::string domain;
    std::string reason;
};
const json::Record<BreakGlassRequest>& json_description(json::tag<BreakGlassRequest>);

// The allowlist entry admitting `domain`: equal ignoring case, nothing
// trimmed from the request; none admits anything when the list is empty.
bool break_glass_allowed(const std::vector<std::string>& allowlist, const std::string& domain);

http::Response break_glass_issue(AppState& state, const http::Request& req);

}  // namespace api::admin
