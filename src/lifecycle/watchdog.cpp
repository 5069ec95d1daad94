/*
 * Reads one verification limit from the environment, turns it and five fixed limits into cut-off
 * times, and has the database move renewals that waited past them. The renewals that come back are
 * logged as a count and then announced one by one as activity events. Nothing is kept between
 * runs, so a changed limit counts from the next one.
 */
#include "lifecycle/watchdog.hpp"

#include <algorithm>

#include "activity/activity.hpp"
#include "runtime/config.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
constexpr std::int64_t kCenturySecs = 100LL * 366 * 86400;
}  // namespace

std::int64_t renewal_verify_timeout_secs() {
    auto raw = config::env("KORVANE_RENEWAL_VERIFY_TIMEOUT_SECS");
    if (!raw || !core::is_valid_utf8(*raw)) return 1800;
    return config::parse_i64_strict(core::trim(*raw)).value_or(1800);
}

db::renewals::StaleCutoffs watchdog_cutoffs(std::chrono::system_clock::time_point now,
                                            std::int64_t verify_timeout_secs) {
    // A limit of 7200 at 12:00:00 gives 10:00:00; a negative one gives a time after `now`.
    auto before = [&](std::int64_t secs) {
        return core::format_canonical(now - std::chrono::seconds(secs));
    };
    // The values are matched to the struct's fields by position and share one type, so a swapped
    // pair would still compile. Only the third is configurable; its clamp keeps the subtraction
    // from overflowing the clock's range.
    return {before(1800),
            before(3600),
            before(std::clamp(verify_timeout_secs, -kCenturySecs, kCenturySecs)),
            before(7200),
            before(1800),
            before(604800)};
}

void emit_renewal_timeout_alerts(activity::ActivityHub& hub,
                                 const std::vector<db::renewals::TimedOutRenewal>& timed_out) {
    for (const auto& r : timed_out) {
        // The placeholder is for the message text only; the event itself gets the optional host
        // name as it is.
        const std::string host = r.hostname.value_or("(unknown host)");
        if (r.status == "action_needed") {
            hub.emit_event(activity::Severity::Warning, activity::EventCategory::Renewal,
                           "Renewal for `" + host +
                               "` is awaiting verification - the certificate installed but has "
                               "not been confirmed live. Open the endpoint to check.",
                           r.hostname);
        } else if (r.status == "timed_out") {
            // A status other than these two raises no event.
            hub.emit_event(activity::Severity::Error, activity::EventCategory::Renewal,
                           "Renewal timed out for `" + host + "` - " +
                               r.reason.value_or("renewal timed out") +
                               ". Open the endpoint to retry.",
                           r.hostname);
        }
    }
}

void run_renewal_watchdog(AppState& state) {
    // One reading serves both the cut-offs and the time handed to the database, so they agree.
    const auto now = state.clock->now();
    auto cutoffs = watchdog_cutoffs(now, renewal_verify_timeout_secs());
    std::vector<db::renewals::TimedOutRenewal> moved;
    try {
        moved =
            db::renewals::timeout_stale_renewals(*state.pool, cutoffs, core::format_canonical(now));
    } catch (const std::exception& e) {
        logging::error(kTarget, "Renewal watchdog failed", {{"error", core::outermost_message(e)}});
        return;
    }
    if (!moved.empty())
        logging::warn(kTarget, "Renewal watchdog timed out stale renewals",
                      {{"count", moved.size()}});
    // Without a hub the renewals stay moved and only the log line tells of them.
    if (state.activity) emit_renewal_timeout_alerts(*state.activity, moved);
}

}  // namespace lifecycle
