// How an endpoint is renewed: its renewal configuration and autopilot.
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "core/logging.hpp"
#include "core/encoding.hpp"
#include "db/inventory/adoption.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/renewals/renewal_profiles.hpp"
#include "db/inventory/servings.hpp"
#include "lifecycle/deploy_window.hpp"
#include "onboarding/transitions.hpp"

namespace api::ui::manage_actions {

ActionResult run_arm(const ActionContext& ctx, const ma::RenewalConfig& a) {
    // This check and the window check come before the first write, so a request refused by either
    // leaves the endpoint as it was.
    if (a.max_retries && (*a.max_retries < 0 || *a.max_retries > 20))
        throw refusal(400, "max_retries must be between 0 and 20");
    // Absent times are filled in before the check, so the window that is validated is the same one
    // that may be stored.
    const nlohmann::json asked{{"days", a.days},
                               {"start", a.deploy_start.value_or("02:00")},
                               {"end", a.deploy_end.value_or("06:00")}};
    // A window the sweep could not read would be ignored there: refuse it here.
    if (auto read = lifecycle::read_deploy_window(asked); !read.window)
        throw refusal(400, read.error);
    // Without days no window is stored, whatever times were sent, though those times have still
    // passed through the check above.
    std::optional<nlohmann::json> window;
    if (!a.days.empty()) window = asked;
    std::optional<core::ProfileId> profile_id;
    // Three cases: an absent id leaves the current assignment alone, an empty one clears it, and
    // any other must parse and name an existing profile before it is assigned.
    if (a.profile_id) {
        if (a.profile_id->empty()) {
            db::renewal_profiles::clear_fleet_profile(ctx.pool, ctx.fleet_id);
        } else {
            profile_id = core::ProfileId::parse(*a.profile_id);
            if (!profile_id) throw refusal(400, "invalid renewal profile id");
            if (!db::renewal_profiles::get(ctx.pool, *profile_id))
                throw refusal(404, "no renewal profile " + *a.profile_id);
            db::renewal_profiles::assign_to_fleet(ctx.pool, ctx.fleet_id, *profile_id);
        }
    }
    // Set only when a profile was just assigned, not when one was cleared. The profile's delivery
    // mode is passed on as a side step; if that fails, the assignment stands and the action
    // continues.
    if (profile_id)
        drop_failure([&] {
            if (auto p = db::renewal_profiles::get(ctx.pool, *profile_id))
                db::servings::set_delivery_mode_for_hostname_if_unset(ctx.pool, ctx.asset.hostname,
                                                                      p->delivery_mode);
        });
    // Three retries when none are given. This is the value both stored and audited, so the audit
    // row shows 3 and not null.
    const std::int16_t retries = a.max_retries.value_or(3);
    // Has to come first: the configuration is stored under the id of this record.
    const auto record = db::hostname_records::ensure(ctx.pool, ctx.asset.hostname, "scan");
    db::hostname_records::set_renewal_config(ctx.pool, record.id, window, a.respect_deploy_window,
                                             retries);
    // The audit row keeps what was asked, not the defaults. With days but no start time, the
    // window holds "02:00" while the row's deploy_start is null.
    auto opt_text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    audit(ctx, "renewal_config_updated",
          {{"days", a.days},
           {"deploy_end", opt_text(a.deploy_end)},
           {"deploy_start", opt_text(a.deploy_start)},
           {"hostname", ctx.asset.hostname},
           {"max_retries", retries},
           {"port", ctx.asset.port},
           {"profile_id", opt_text(a.profile_id)},
           {"respect_deploy_window", a.respect_deploy_window}});
    // Sent after the writes, so a dashboard that reloads on this event finds the new
    // configuration.
    fleet_asset_changed(ctx);
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::Autopilot& a) {
    if (ctx.asset.inventory_asset_id) {
        std::optional<db::adoption::AdoptionChecklist> checklist;
        // A checklist that cannot be read does not block the switch; only one that was read and
        // says "manual" does.
        drop_failure([&] {
            checklist = db::adoption::get_checklist(ctx.pool, *ctx.asset.inventory_asset_id);
        });
        if (checklist && checklist->delivery_mode == "manual")
            throw refusal(409, "autopilot is not available for manual delivery mode", "manual");
    }
    // Holds what the transition reports as changed, which can be more than this endpoint; its size
    // is the reach shown in the audit row and the activity message.
    std::vector<std::string> changed;
    try {
        onboarding::TransitionService transitions(ctx.pool);
        changed = a.enabled ? transitions.enable_fleet_autopilot(ctx.fleet_id)
                            : transitions.disable_fleet_autopilot(ctx.fleet_id);
    } catch (const onboarding::TransitionError& e) {
        using K = onboarding::TransitionError::Kind;
        if (e.kind() == K::not_found) throw refusal(404, e.text() + " not found");
        // Thrown as a plain core::Error, which apply_fleet_action turns into an answer through
        // from_error, without one of the states below.
        if (e.kind() == K::internal) throw core::Error(e.text());
        const auto& sentence = e.text();
        auto has = [&](const char* phrase) { return sentence.find(phrase) != std::string::npos; };
        // The state comes from the wording of the error, and the first matching phrase wins: a
        // sentence with both "healthy vesko agent status" and "wildcard" gives the agent's status.
        // With no match the asset's fleet state is sent. Rewording those sentences in the
        // transition service changes the states clients receive.
        const std::string state = has("healthy vesko agent status") ? ctx.asset.agent_status
                                  : has("renewal policy must be configured")
                                      ? "policy_not_configured"
                                  : has("never been observed actually serving") ? "candidate"
                                  : has("wildcard")                             ? "wildcard_group"
                                                    : ctx.asset.fleet_state;
        if (state == "policy_not_configured")
            logging::warn(kLogTarget, "autopilot refused: no renewal profile",
                          {{"hostname", ctx.asset.hostname},
                           {"port", ctx.asset.port},
                           {"next_step", "adopt this endpoint with a renewal profile first (Manage action adopt with "
                            "profile_id; create one with the Settings action "
                            "create_renewal_profile), then enable autopilot"}});
        throw refusal(409, sentence, state);
    }
    // Written only after the transition returned, so a refused switch leaves no
    // "fleet_autopilot_changed" row.
    audit(ctx, "fleet_autopilot_changed",
          {{"applied_to", changed},
           {"enabled", a.enabled},
           {"hostname", ctx.asset.hostname},
           {"port", ctx.asset.port},
           {"reach", changed.size()}});
    fleet_asset_changed(ctx);
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Lifecycle,
                   std::string("Autopilot ") + (a.enabled ? "enabled" : "disabled") + " for " +
                       ticked(ctx.asset.hostname) + " - applied to " +
                       std::to_string(changed.size()) + " endpoint(s)",
                   std::nullopt);
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
