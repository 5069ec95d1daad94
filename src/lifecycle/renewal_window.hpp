#pragma once
// When a certificate may, should and must be renewed, from its validity
// period alone (no ARI schedule). Pure arithmetic, no clock; validity
// periods of any year (a certificate may end in 9999).
#include <chrono>
#include <cstdint>

#include "core/time.hpp"

namespace lifecycle {

struct RenewalWindow {
    core::Instant open;
    core::Instant ideal;
    core::Instant urgent;
    std::chrono::seconds check_interval{0};

    // open at half the lifetime
    static RenewalWindow calculate(const core::Instant& not_before, const core::Instant& not_after);
    // open at open_pct per cent of the lifetime; points are not reordered,
    // so a percentage above 67 puts open after ideal
    static RenewalWindow calculate_with_open_pct(const core::Instant& not_before,
                                                 const core::Instant& not_after,
                                                 std::uint16_t open_pct);
};

}  // namespace lifecycle
