/*
 * Writes the traces an arm leaves and builds the errors it throws. Audit rows and events run
 * inside drop_failure, so an exception while writing one is swallowed and the arm carries on. The
 * dashboard and activity sinks are optional in AppState, and an absent one turns its event into a
 * no-op.
 */
#include "api/ui/manage_actions/records.hpp"

#include "db/auth/audit.hpp"
#include "activity/events.hpp"

namespace api::ui::manage_actions {

std::string ticked(std::string_view hostname) {
    std::string out = "`";
    out += hostname;
    out += '`';
    return out;
}

std::string actor_name(const std::optional<std::string>& actor) {
    return actor.value_or("operator");
}

void audit(const ActionContext& ctx, const std::string& event_type, const nlohmann::json& detail) {
    // The replace handler matters: by default dump throws on invalid UTF-8, and this call is
    // outside the drop_failure in audit_text, so such a throw would fail an action already carried
    // out.
    audit_text(ctx, event_type,
               detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void audit_text(const ActionContext& ctx, const std::string& event_type, const std::string& detail,
                const std::optional<std::string>& target_id) {
    drop_failure([&] {
        // The target falls back to the fleet id; the actor is passed as it is, absent for an
        // anonymous caller.
        db::audit::insert_audit(ctx.pool, event_type, ctx.actor, target_id.value_or(ctx.fleet_id),
                                detail);
    });
}

void fleet_asset_changed(const ActionContext& ctx) {
    if (!ctx.state.dashboard) return;
    drop_failure([&] {
        ctx.state.dashboard->send(events::FleetAssetChanged{ctx.fleet_id, ctx.asset.hostname});
    });
}

void activity_event(const ActionContext& ctx, activity::Severity severity,
                    activity::EventCategory category, std::string message,
                    std::optional<nlohmann::ordered_json> metadata, bool with_fleet_id) {
    if (!ctx.state.activity) return;
    drop_failure([&] {
        ctx.state.activity->emit_event(
            severity, category, std::move(message), ctx.asset.hostname,
            with_fleet_id ? std::optional<std::string>(ctx.fleet_id) : std::nullopt,
            std::move(metadata));
    });
}

void command_refusal(const ActionContext& ctx, const std::string& verb, const std::string& code,
                     const std::string& reason) {
    db::audit::audit_command_refusal(ctx.pool, ctx.actor, verb, ctx.asset.hostname, ctx.asset.port,
                                     code, reason);
}

// Returns the error and does not throw it, so callers must write `throw refusal(...)`. `refused`
// changes how the dispatcher logs the outcome, not the status.
http::ApiError refusal(std::uint16_t status, std::string message, std::optional<std::string> state,
                       bool refused) {
    http::ApiError e(status, std::move(message));
    e.state = std::move(state);
    e.refused = refused;
    return e;
}

}  // namespace api::ui::manage_actions
