/*
 * Derives the renewal points of a certificate from its validity period. Both public functions pass
 * an opening fraction to compute, which scales the lifetime in seconds and adds or subtracts the
 * results.
 */
#include "lifecycle/renewal_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lifecycle {

namespace {

// fraction * lifetime, truncated toward zero and saturated to 64 bits
std::int64_t fraction_of(double fraction, std::int64_t lifetime) {
    double v = fraction * static_cast<double>(lifetime);
    if (std::isnan(v)) return 0;
    // This literal rounds to 2^63 as a double, so >= also catches the first value that no longer
    // fits; casting it would be undefined.
    constexpr double kMax = 9223372036854775807.0;
    if (v >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (v <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

RenewalWindow compute(const core::Instant& nb, const core::Instant& na, double open_fraction) {
    using std::chrono::seconds;
    const std::int64_t lifetime = core::seconds_between(nb, na);
    RenewalWindow w;
    w.open = nb + seconds(fraction_of(open_fraction, lifetime));
    w.ideal = nb + seconds(fraction_of(0.67, lifetime));
    // At most one day before the end: a 90-day certificate gets the full day, a one-day
    // certificate about 3.6 hours.
    w.urgent = na - seconds(std::min<std::int64_t>(fraction_of(0.15, lifetime), 86400));
    // A twentieth of the lifetime, held between one minute and four hours: one day gives 4320 s,
    // 90 days the 14400 s ceiling.
    w.check_interval = seconds(std::clamp<std::int64_t>(lifetime / 20, 60, 14400));
    return w;
}

}  // namespace

RenewalWindow RenewalWindow::calculate(const core::Instant& not_before,
                                       const core::Instant& not_after) {
    return compute(not_before, not_after, 0.5);
}

RenewalWindow RenewalWindow::calculate_with_open_pct(const core::Instant& not_before,
                                                     const core::Instant& not_after,
                                                     std::uint16_t open_pct) {
    return compute(not_before, not_after, static_cast<double>(open_pct) / 100.0);
}

}  // namespace lifecycle
