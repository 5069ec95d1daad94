#pragma once
// An AppState with what most handlers record through: the pool, the system
// clock, the dashboard channel and the activity feed. Header-only: the
// feed lives in the application layer, which the support library does not
// link.
#include <memory>

#include "activity/activity.hpp"
#include "runtime/app_state.hpp"
#include "core/clock.hpp"
#include "activity/events.hpp"

namespace testsupport {

inline void with_activity_feed(AppState& state, db::PoolPtr pool) {
    state.pool = std::move(pool);
    state.clock = std::make_shared<core::SystemClock>();
    state.dashboard = events::make_dashboard_channel();
    state.activity = activity::ActivityHub::create(state.pool, *state.dashboard);
}

}  // namespace testsupport
