#pragma once
// The Policy page: verifier divergence reviews and their status.
//
// GET /policy needs read_audit; POST /policy/action needs
// manage_policy_reviews, checked after the body was read (so an unreadable
// body answers 400 whoever sends it). Neither writes audit or activity.
#include <string_view>

#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::ui::policy {

// The newest 500 reviews (any status); open_count counts the open ones
// among them only.
http::Response policy_page(AppState& state, http::Request& req);
http::Response policy_action(AppState& state, http::Request& req);

// open, acknowledged, resolved, ignored: compared exactly.
bool valid_review_status(std::string_view status);

}  // namespace api::ui::policy
