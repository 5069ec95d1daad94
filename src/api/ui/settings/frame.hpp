#pragma once
// The Settings page's one action route: the kind's capability, its arm,
// then the generic settings audit row and {"status":"ok"}.
#include <string_view>

#include "runtime/app_state.hpp"
#include "auth/context.hpp"
#include "http/message.hpp"

namespace api::ui::settings {

// POST /settings/action under /api/ui.
http::Response settings_action(AppState& state, http::Request& req);

// One audit row of `event_type` with the caller as actor and nothing else;
// a failed write is logged at WARN ("settings audit write failed") and
// otherwise ignored.
void record_settings_audit(AppState& state, const ::auth::AuthContext& ctx,
                           std::string_view event_type);

}  // namespace api::ui::settings
