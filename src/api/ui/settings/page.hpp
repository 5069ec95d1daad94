#pragma once
// GET /settings under /api/ui: the whole configuration with the source of
// each value, assembled afresh on every request; no stored secret shows.
#include "app_state.hpp"
#include "http/message.hpp"

namespace api::ui::settings {

http::Response settings_page(AppState& state, http::Request& req);

}  // namespace api::ui::settings
