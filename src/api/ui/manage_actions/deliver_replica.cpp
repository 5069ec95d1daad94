// deliver_replica: the current certificate delivered again to one replica
// Vesko that is behind, priming its key first where it does not hold it.
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "core/encoding.hpp"
#include "db/fleet/agents.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/fleet/commands.hpp"
#include "db/certificates/lineage.hpp"
#include "manage_domain/replica.hpp"
#include "services/replica.hpp"

namespace api::ui::manage_actions {

ActionResult run_arm(const ActionContext& ctx, const ma::DeliverReplica& a) {
    using manage_domain::replica::ReplicaStateKind;
    const auto& host = ctx.asset.hostname;
    const auto vesko = core::AgentId::parse(a.vesko_id);
    if (!vesko) throw refusal(400, "vesko_id must be a UUID");
    const std::string no_certificate = "this endpoint has no certificate to deliver again";
    const auto cert =
        services::replica::certificate_and_owner_for_hostname(host, ctx.pool, ctx.asset.agent_id);
    if (!cert) throw refusal(409, no_certificate, "no_certificate", true);
    const auto& [fingerprint, owner] = *cert;
    const auto now = ctx.state.clock ? ctx.state.clock->now() : std::chrono::system_clock::now();
    const auto replicas = manage_domain::replica::replicas_for_certificate_gated(
                              ctx.pool, fingerprint, ctx.asset.agent_id, now)
                              .replicas;
    const auto ref = std::find_if(replicas.begin(), replicas.end(),
                                  [&](const auto& r) { return r.vesko_id == *vesko; });
    if (ref == replicas.end()) {
        const auto agent = db::agents::get_agent(ctx.pool, *vesko);
        const std::string name = agent ? agent->name : a.vesko_id;
        if (!agent || agent->status == "active")
            throw refusal(409, name + " is not a replica of this certificate - re-check",
                          "not_a_replica");
        throw refusal(409, name + " is not currently connected - re-check", "no_live_vesko");
    }
    const auto& vesko_name = ref->vesko_name;
    if (ref->state == ReplicaStateKind::current)
        throw refusal(409, vesko_name + " already serves this certificate", "replica_current",
                      true);
    if (ref->state == ReplicaStateKind::delivering)
        throw refusal(409, "a delivery to " + vesko_name + " is already in progress",
                      "replica_delivering", true);
    const std::string not_a_replica =
        vesko_name + " is not a replica of this certificate - re-check";
    const auto identity =
        db::certificates::identity_and_wire_domains_for_fingerprint(ctx.pool, fingerprint);
    if (!identity) throw refusal(409, no_certificate, "no_certificate", true);
    const auto predecessor =
        db::certificates::predecessor_identity(ctx.pool, identity->identity_key, identity->names);
    if (!predecessor) throw refusal(409, not_a_replica, "not_a_replica");
    const auto servings = db::certificates::replica_servings(ctx.pool, predecessor->identity_key,
                                                             owner, predecessor->names);
    const auto serving = std::find_if(servings.begin(), servings.end(),
                                      [&](const auto& s) { return s.agent_id == *vesko; });
    if (serving == servings.end()) throw refusal(409, not_a_replica, "not_a_replica");

    if (ref->state == ReplicaStateKind::behind) {
        const auto fleet_port = (ctx.asset.port < 0 || ctx.asset.port > 65535)
                                    ? std::uint16_t{443}
                                    : static_cast<std::uint16_t>(ctx.asset.port);
        const auto lead = services::replica::replica_lead_name(ctx.pool, identity->wire_domains,
                                                               *serving, fleet_port);
        if (!lead)
            throw refusal(409, services::replica::no_presented_name_refusal(vesko_name),
                          "no_presented_name", true);
        if (!db::commands::adopt_key_proved_managed_key(ctx.pool, *vesko, lead->first)) {
            services::replica::PrimingRequest p;
            p.fleet_id = ctx.fleet_id;
            p.hostname = host;
            p.fingerprint = fingerprint;
            p.vesko_name = vesko_name;
            p.primary_domain = lead->first;
            p.owner_agent_id = owner;
            p.vesko_id = *vesko;
            p.port = lead->second;
            try {
                services::replica::prime_replica_key(ctx.state, p, ctx.actor);
            } catch (const std::exception& e) {
                throw http::ApiError::from_error(
                    core::Error("key priming dispatch failed: " + core::outermost_message(e)));
            }
            return dto::action_result::Accepted{
                vesko_name +
                " does not hold the private key yet. Korvane is priming it now, and the "
                "certificate is delivered as soon as that finishes."};
        }
    }

    const auto sent = services::replica::deliver_one(ctx.state, *serving, fingerprint, owner,
                                                     std::nullopt, ctx.actor);
    if (!sent.command_id) {
        const std::string failure = sent.refusal.value_or("delivery failed");
        command_refusal(ctx, "deliver_replica", "dispatch_failed", failure);
        if (failure.find("no live serving found for replica vesko") != std::string::npos)
            throw refusal(409, serving->agent_name + " has no live serving right now - re-check",
                          "no_live_vesko");
        if (failure.find("serves no name this certificate carries") != std::string::npos)
            throw refusal(409, failure, "no_presented_name", true);
        throw refusal(409, "Korvane could not deliver to " + vesko_name + ": " + failure,
                      "delivery_unavailable", true);
    }
    const nlohmann::json detail = {{"command_id", *sent.command_id},   {"fingerprint", fingerprint},
                                   {"fleet_id", ctx.fleet_id},         {"hostname", host},
                                   {"path", serving->cert_file_path},  {"vesko_id", a.vesko_id},
                                   {"vesko_name", serving->agent_name}};
    audit(ctx, "replica_delivery_requested", detail);
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Lifecycle,
                   "Operator requested redelivery of the certificate to " + serving->agent_name +
                       " for " + host,
                   nlohmann::ordered_json::parse(detail.dump()));
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
