#include "lifecycle/closed_loop.hpp"

#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/renewals/renewal_status.hpp"
#include "renewal/verify.hpp"
#include "services/renewal_close.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
}

void advance_in_flight_renewals(AppState& state) {
    auto& pool = *state.pool;
    std::vector<db::renewals::RenewalRow> work;
    try {
        work = db::renewals::list_in_flight_renewals(pool);
    } catch (const std::exception&) {
        return;  // the watchdog still runs; the next sweep lists again
    }
    for (const auto& r : work) {
        if (r.status == "pending") {
            if (r.initiated_by != "lifecycle") continue;
            if (!db::renewals::parse_hook_state(r.hook_output).pre) continue;
            if (!lookup_fleet_for_renewal(state, r)) continue;
            logging::info(kTarget, "Pre-hook completed, ready for dispatch",
                          {{"renewal_id", r.id}});
            continue;
        }
        if (r.status == "installed") {
            try {
                services::renewal::close_after_install(state, r.id);
            } catch (const std::exception&) {
            }
        } else if (r.status == "issued" || r.status == "verified" || r.status == "action_needed") {
            try {
                services::renewal::close_after_install(state, r.id);
            } catch (const std::exception& e) {
                logging::warn(kTarget, "Failed to advance closed-loop renewal verification",
                              {{"renewal_id", r.id}, {"error", core::outermost_message(e)}});
            }
        }
        // The close itself reports (or schedules the report of) what it settled.
    }
    // Reports a close left due or that failed, whichever road closed it.
    services::renewal::report_outstanding_replacements(state, true);
}

}  // namespace lifecycle
