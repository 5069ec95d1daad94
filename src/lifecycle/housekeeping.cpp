#include "lifecycle/housekeeping.hpp"

#include "activity/activity.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/inventory/servings.hpp"
#include "db/renewals/renewals.hpp"
#include "notifications/webhook_delivery.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
}

void converge_delivery_modes(AppState& state) {
    try {
        const auto n = db::servings::sync_unset_delivery_from_profiles(*state.pool);
        if (n > 0)
            logging::info(kTarget, "Delivery-mode sweep converged servings from assigned profiles",
                          {{"count", n}});
        else
            logging::debug(kTarget, "Delivery-mode sweep: no servings needed convergence");
    } catch (const std::exception& e) {
        logging::error(kTarget, "Delivery-mode sweep failed",
                       {{"error", core::outermost_message(e)}});
    }
}

void expire_stale_commands(AppState& state) {
    std::vector<db::commands::ExpiredCommand> expired;
    try {
        expired = db::commands::expire_stale_commands(*state.pool);
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to expire stale commands",
                       {{"error", core::outermost_message(e)}});
        return;
    }
    if (!expired.empty())
        logging::info(kTarget, "Expired stale commands", {{"expired", expired.size()}});
    if (state.activity) emit_expired_command_alerts(*state.activity, expired);
}

void emit_expired_command_alerts(activity::ActivityHub& hub,
                                 const std::vector<db::commands::ExpiredCommand>& expired) {
    for (const auto& c : expired) {
        const std::string label = c.agent_name.value_or("(unknown vesko)");
        std::optional<std::string> delivered_at = c.delivered_at;
        if (delivered_at && delivered_at->empty()) delivered_at.reset();
        const auto hostname = db::commands::payload_hostname(c.payload);
        const std::string host_clause = hostname ? " for `" + *hostname + "`" : "";
        const std::string reason = delivered_at
                                       ? "was delivered to Vesko `" + label + "` at " +
                                             *delivered_at + " but never acknowledged as completed"
                                       : "was never delivered - Vesko `" + label +
                                             "` was offline past the delivery window";
        hub.emit_event(activity::Severity::Error, activity::EventCategory::Command,
                       "Command `" + c.command + "`" + host_clause + " expired: it " + reason +
                           ", and it will not be retried automatically.",
                       hostname, std::nullopt,
                       nlohmann::ordered_json{
                           {"command", c.command},
                           {"vesko", label},
                           {"agent_id", c.agent_id},
                           {"delivered_at", delivered_at ? nlohmann::ordered_json(*delivered_at)
                                                         : nlohmann::ordered_json()}});
    }
}

void prune_webhook_deliveries(AppState& state) {
    try {
        notifications::cleanup_deliveries(*state.pool, notifications::kRetentionDays, *state.clock);
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to clean up old webhook deliveries",
                       {{"error", core::outermost_message(e)}});
    }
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
