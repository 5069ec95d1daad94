#pragma once
// GET /settings under /api/ui: the whole configuration with the source of
// each value, assembled afresh on every request; no stored secret shows.
#include "dto/pages.hpp"
#include "runtime/app_state.hpp"
#include "auth/context.hpp"
#include "http/message.hpp"

namespace api::ui::settings {

http::Response settings_page(AppState& state, http::Request& req);
// The page as `ctx` sees it; a failed mandatory read throws.
dto::SettingsPage read_settings_page(AppState& state, const ::auth::AuthContext& ctx);

}  // namespace api::ui::settings
