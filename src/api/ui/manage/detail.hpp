#pragma once
// The endpoint drawer of the Manage page: one endpoint's state, its Next
// action card and row actions. Reads only; a failed secondary read is named
// in `read_failures` and its fact takes its default.
#include <string>

#include "api/ui/dto/manage_view.hpp"
#include "app_state.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"
#include "http/message.hpp"

namespace api::ui::manage {

// 404 "no fleet asset <id>" when the id names none; a failed asset or
// hostname record read throws (answered 500).
dto::RowDetail build_row_detail(db::Pool& pool, const std::string& fleet_id, core::TimePoint now);

http::Response row_detail(AppState& state, http::Request& req);

}  // namespace api::ui::manage
