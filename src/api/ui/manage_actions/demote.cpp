// Taking an endpoint out of the system's care: demote (stop managing it),
// remove_from_certificate (leave its name out of the next issuance) and
// delete (remove it entirely).
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/certificates/lineage.hpp"
#include "db/renewals/renewals.hpp"
#include "db/inventory/servings.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"

namespace api::ui::manage_actions {
namespace {

struct DemoteOutcome {
    std::string from_state;
    std::vector<core::RenewalId> renewals_cancelled;
    std::optional<std::string> delivery_mode_before;
    bool autopilot_was_enabled = false;
};

// The non-terminal renewals of the endpoint: by host and public port, or by
// the target of a scan of one of its servings.
std::vector<std::pair<core::RenewalId, std::string>> cancellable_renewals(
    db::Pool& pool, const std::string& hostname) {
    return core::with_context("demote: find cancellable renewals", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(
                "SELECT r.id::text, r.status FROM renewals r"
                " WHERE (r.hostname = $1 AND r.port = ANY (SELECT unnest(h.public_endpoints)"
                "   FROM hostname_records h WHERE h.hostname = $1))"
                " OR r.target_id IN (SELECT DISTINCT sc.target_id FROM scans sc"
                "   JOIN servings sv ON sv.hostname = sc.hostname AND sv.port = sc.port"
                "   WHERE sv.hostname = $1 AND sc.hostname IS NOT NULL)"
                " ORDER BY r.started_at, r.id",
                hostname);
            std::vector<std::pair<core::RenewalId, std::string>> out;
            for (const auto& row : r)
                out.emplace_back(core::RenewalId::stored(row[0].c_str()), row[1].c_str());
            return out;
        });
    });
}

// Every renewal that was cancelled is abandoned at its Vesko and reported,
// also when a later cancellation fails (that failure is logged).
std::vector<core::RenewalId> cancel_fleet_renewals_on_demote(const ActionContext& ctx) {
    const auto record = db::hostname_records::resolve_route_id(ctx.pool, ctx.fleet_id);
    if (!record) return {};
    std::vector<core::RenewalId> cancelled;
    try {
        for (const auto& [id, status] : cancellable_renewals(ctx.pool, record->hostname)) {
            if (services::renewal::renewal_status_is_terminal(status)) continue;
            core::with_context("demote: cancel renewal " + id.str(), [&] {
                db::renewals::mark_renewal_cancelled(ctx.pool, id, std::nullopt,
                                                     std::string("demote"));
            });
            cancelled.push_back(id);
        }
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "demote: renewal cancellation stopped part-way",
                      {{"hostname", record->hostname},
                       {"renewals_cancelled", cancelled.size()},
                       {"error", e.what()}});
    }
    for (const auto& id : cancelled) {
        try {
            services::renewal::abandon_vesko_leg(ctx.state, id);
        } catch (const std::exception& e) {
            logging::warn(kLogTarget,
                          "demote: abandon_renewal dispatch failed - vesko lifecycle may be "
                          "stranded",
                          {{"renewal_id", id}, {"error", e.what()}});
        }
    }
    return cancelled;
}

DemoteOutcome demote_endpoint(const ActionContext& ctx) {
    const auto& host = ctx.asset.hostname;
    DemoteOutcome out;
    out.from_state = ctx.asset.fleet_state;
    drop_failure([&] {
        for (const auto& s : db::servings::list_for_hostname(ctx.pool, host))
            if (s.delivery_mode) {
                out.delivery_mode_before = s.delivery_mode;
                break;
            }
    });
    db::inventory::set_fleet_state(ctx.pool, ctx.fleet_id, "fleet_unmanaged");
    drop_failure([&] {
        const auto record = db::hostname_records::ensure(ctx.pool, host, "scan");
        out.autopilot_was_enabled = record.autopilot_enabled == 1;
        // Switching autopilot off sets "fleet_managed"; the second write puts it back.
        drop_failure([&] { db::hostname_records::set_autopilot(ctx.pool, record.id, false); });
        drop_failure(
            [&] { db::hostname_records::set_fleet_state(ctx.pool, record.id, "fleet_unmanaged"); });
    });
    drop_failure(
        [&] { db::servings::set_delivery_mode_for_hostname(ctx.pool, host, std::nullopt); });
    try {
        out.renewals_cancelled = cancel_fleet_renewals_on_demote(ctx);
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "demote: renewal cancellation failed",
                      {{"hostname", host}, {"error", e.what()}});
    }
    return out;
}

bool same_name(std::string_view a, std::string_view b) {
    return core::ascii_lower(a) == core::ascii_lower(b);
}

}  // namespace

ActionResult run_arm(const ActionContext& ctx, const ma::Demote&) {
    if (ctx.asset.fleet_state == "fleet_unmanaged")
        throw refusal(409, "endpoint is already unmanaged", ctx.asset.fleet_state);
    const auto out = demote_endpoint(ctx);
    const nlohmann::json detail = {
        {"autopilot_was_enabled", out.autopilot_was_enabled},
        {"delivery_mode_before", out.delivery_mode_before
                                     ? nlohmann::json(*out.delivery_mode_before)
                                     : nlohmann::json(nullptr)},
        {"from_state", out.from_state},
        {"hostname", ctx.asset.hostname},
        {"port", ctx.asset.port},
        {"renewal_ids", out.renewals_cancelled},
        {"renewals_cancelled", out.renewals_cancelled.size()},
        {"to_state", "fleet_unmanaged"}};
    audit(ctx, "fleet_endpoint_demoted", detail);
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Lifecycle,
                   "Management stopped for " + ticked(ctx.asset.hostname) + " by " +
                       actor_name(ctx.actor) + " (" +
                       std::to_string(out.renewals_cancelled.size()) + " renewal(s) cancelled)",
                   nlohmann::ordered_json::parse(detail.dump()));
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::RemoveFromCertificate&) {
    const auto& host = ctx.asset.hostname;
    const auto served = db::certificates::served_certificate_names(ctx.pool, host);
    if (!served)
        throw refusal(409, host + " has no served certificate to be removed from",
                      "not_a_san_member", true);
    const bool member = std::any_of(served->names.begin(), served->names.end(),
                                    [&](const std::string& n) { return same_name(n, host); });
    if (served->names.size() < 2 || !member)
        throw refusal(409, host + " is not a SAN member of a multi-name certificate",
                      "not_a_san_member", true);
    if (same_name(served->subject, host))
        throw refusal(409,
                      host +
                          " is this certificate's primary name: removing it would be a different "
                          "certificate, not a smaller one",
                      "is_primary", true);
    const auto remaining = std::to_string(served->names.size() - 1);
    if (!db::hostname_records::set_excluded_from_renewal(ctx.pool, host))
        return dto::action_result::Ok{};
    audit_text(ctx, "fleet_endpoint_excluded_from_certificate",
               host + " excluded from the next issuance of " + served->subject +
                   "'s certificate (" + remaining +
                   " names remain); row is removed once a successor without it is served");
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Lifecycle,
                   host + " will be left out the next time " + served->subject +
                       "'s certificate renews (" + remaining + " names will remain)",
                   std::nullopt);
    return dto::action_result::Ok{};
}

ActionResult run_arm(const ActionContext& ctx, const ma::Delete& a) {
    const auto& host = ctx.asset.hostname;
    const auto port = ctx.asset.port;
    if (core::normalize_hostname(a.confirm_hostname) != core::normalize_hostname(host))
        throw refusal(
            400, "confirmation does not match: type " + host + " exactly to delete this endpoint");
    if (const auto held = db::certificates::held_by_vesko(ctx.pool, host)) {
        const std::string message = held->agent_name + " still holds " + held->cert_file_path +
                                    " for " + host + ", delivered " +
                                    held->delivered_at.substr(0, 10) +
                                    " - remove it from the Vesko first; its next sweep releases "
                                    "the endpoint";
        command_refusal(ctx, "delete", "held_by_vesko", message);
        throw refusal(409, message, "held_by_vesko", true);
    }
    const bool was_managed = ctx.asset.fleet_state != "fleet_unmanaged";
    std::size_t cancelled = 0;
    if (was_managed) cancelled = demote_endpoint(ctx).renewals_cancelled.size();
    const auto record = db::hostname_records::get_by_hostname(ctx.pool, host);
    std::string proof = "candidate";
    if (record) {
        proof = record->proof_state;
        drop_failure(
            [&] { proof = db::hostname_records::effective_proof_state(ctx.pool, *record); });
    }
    const bool live = db::hostname_records::has_live_vesko_observation(ctx.pool, host);
    std::vector<db::servings::Serving> serving;
    drop_failure([&] { serving = db::servings::list_live_for_hostname(ctx.pool, host); });
    const auto removed = db::hostname_records::delete_endpoint(ctx.pool, host);
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    audit_text(ctx, "fleet_endpoint_deleted",
               host + ":" + std::to_string(port) + " was_managed=" + flag(was_managed) +
                   " renewals_cancelled=" + std::to_string(cancelled) + " proof_state=" + proof +
                   " vesko_observation_live=" + flag(live) +
                   " removed servings=" + std::to_string(removed.servings) +
                   " hostname_records=" + std::to_string(removed.hostname_records) +
                   " inventory_assets=" + std::to_string(removed.inventory_assets));
    for (const auto& s : serving) {
        try {
            wire::command::v1::RetractServing cmd;
            cmd.hostname = host;
            cmd.port = (s.port < 0 || s.port > 65535) ? 443 : static_cast<std::uint16_t>(s.port);
            services::commands::dispatch(ctx.state, core::AgentId::stored(s.agent_id),
                                         std::move(cmd));
        } catch (const std::exception& e) {
            logging::warn(kLogTarget, "delete: retract_serving dispatch failed",
                          {{"hostname", host}, {"agent_id", s.agent_id}, {"error", e.what()}});
        }
    }
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
