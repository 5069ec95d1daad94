#pragma once
// GET /settings/logging under /api/ui: where the Ostrel logs, the filter in
// force, how to raise a Vesko's level, and the recent operator actions.
#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::ui::settings {

http::Response logging_page(AppState& state, http::Request& req);

}  // namespace api::ui::settings
