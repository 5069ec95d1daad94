/*
 * Hands every caller the same SystemClock, built on first use.
 */
#include "core/clock.hpp"

namespace core {

std::shared_ptr<Clock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace core
