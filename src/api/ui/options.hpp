#pragma once
// The Manage page's pick lists: every renewal profile (by name) and the
// active Veskos (oldest enrolment first). GET /manage/options,
// access_dashboard.
#include "runtime/app_state.hpp"
#include "http/message.hpp"

namespace api::ui::options {

http::Response manage_options(AppState& state, http::Request& req);

}  // namespace api::ui::options
