#pragma once
// When a certificate may, should and must be renewed, from its validity
// period alone (no ARI schedule). Pure arithmetic, no clock.
#include <chrono>
#include <cstdint>

#include "core/time.hpp"

namespace lifecycle {

struct RenewalWindow {
    core::TimePoint open;
    core::TimePoint ideal;
    core::TimePoint urgent;
    std::chrono::seconds check_interval{0};

    // open at half the lifetime
    static RenewalWindow calculate(core::TimePoint not_before, core::TimePoint not_after);
    // open at open_pct per cent of the lifetime; points are not reordered,
    // so a percentage above 67 puts open after ideal
    static RenewalWindow calculate_with_open_pct(core::TimePoint not_before,
                                                 core::TimePoint not_after,
                                                 std::uint16_t open_pct);
};

}  // namespace lifecycle
