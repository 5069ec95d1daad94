#include "lifecycle/housekeeping.hpp"

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/renewals.hpp"
#include "notifications/webhook_delivery.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
}

void run_webhook_pass(AppState& state) {
    notifications::run_webhook_step(*state.pool, state.ca_passphrase);
}

void close_rollback_chains(AppState& state) {
    std::vector<db::renewals::RolledBackRenewal> rows;
    try {
        rows = db::renewals::list_rolled_back_for_retry(*state.pool);
    } catch (const std::exception&) {
        return;  // tried again at the next sweep
    }
    for (const auto& row : rows) {
        const auto& root = row.retry_of ? *row.retry_of : row.id;
        logging::info(kTarget,
                      "Rolled-back renewal closed - awaiting operator action, not auto-retried",
                      {{"renewal_id", row.id}, {"chain_root", root}});
        try {
            db::renewals::complete_rollback_chain(*state.pool, root,
                                                  core::format_canonical(state.clock->now()));
        } catch (const std::exception& e) {
            logging::error(kTarget, "Failed to complete rollback chain",
                           {{"chain_root", root}, {"error", core::outermost_message(e)}});
        }
    }
}

}  // namespace lifecycle
