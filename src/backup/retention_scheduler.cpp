/*
 * Runs the retention sweep on the shared periodic loop of the backup scheduler. start hands tick
 * to that loop with its own period, and tick leaves it to the database layer whether a sweep is
 * due.
 */
#include "backup/retention_scheduler.hpp"

#include "backup/backup_scheduler.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "db/settings/retention.hpp"

namespace retention_scheduler {
namespace {
constexpr std::string_view kTarget = "korvane_ostrel::retention";
}

void tick(const AppState& state) {
    try {
        const auto summary = db::retention::sweep_if_due(*state.pool);
        // No summary means no sweep was due, and the tick ends without a log line.
        if (!summary) return;
        if (summary->scans_deleted || summary->activity_deleted ||
            summary->acceptance_policies_deleted) {
            logging::info(kTarget, "retention sweep removed aged surplus",
                          {{"scans_deleted", summary->scans_deleted},
                           {"activity_deleted", summary->activity_deleted},
                           {"acceptance_policies_deleted", summary->acceptance_policies_deleted}});
        } else {
            logging::debug(kTarget, "retention sweep ran; nothing was over both keep-N and age");
        }
    } catch (const std::exception& e) {
        logging::error(kTarget, "retention sweep failed (will retry next tick)",
                       {{"error", core::outermost_message(e)}});
    }
}

void start(AppStatePtr state) {
    backup_scheduler::start_periodic("retention", kPeriod,
                                     [state = std::move(state)] { tick(*state); });
}

}  // namespace retention_scheduler
