// adopt and policy: an endpoint (and the unmanaged siblings of its
// certificate group) taken under management with a renewal profile, or a
// managed endpoint's group put on another profile.
#include "api/ui/manage_actions/adoption.hpp"
#include "api/ui/manage_actions/arms.hpp"
#include "api/ui/manage_actions/holder.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "db/ca/profiles.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/lineage.hpp"
#include "db/fleet/agents.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/name_grants.hpp"
#include "lifecycle/manage_adoption.hpp"
#include "manage_domain/replica.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "services/commands.hpp"
#include "services/renewal.hpp"
#include "services/renewal_preflight.hpp"
#include "services/replica.hpp"

namespace api::ui::manage_actions {
namespace {

// Keeps 0 to 65535 as it is and turns the rest into 443: 8443 stays 8443, while -1 and 70000
// become 443. Without the range test the cast would wrap, and 70000 would become 4464.
std::uint16_t port_or_443(std::int32_t port) {
    return (port < 0 || port > 65535) ? 443 : static_cast<std::uint16_t>(port);
}

// The state's clock wins when one is set, so the replica gating below follows that clock and not
// the system's.
core::TimePoint now_of(const ActionContext& ctx) {
    return ctx.state.clock ? ctx.state.clock->now() : std::chrono::system_clock::now();
}

// The servings through which other Veskos hold the certificate: the
// identity's, then its predecessor's for agents not yet listed.
std::vector<db::certificates::ReplicaServing> replica_servings_for_lineage(
    const ActionContext& ctx, const db::certificates::IdentityWireDomains& identity,
    const std::string& owner) {
    // The current identity's servings go in first, so they win over the predecessor's for the same
    // agent. With agents A and B here and B and C on the predecessor, the result is A, B and the
    // predecessor's C.
    auto out =
        db::certificates::replica_servings(ctx.pool, identity.identity_key, owner, identity.names);
    if (auto pred = db::certificates::predecessor_identity(ctx.pool, identity.identity_key,
                                                           identity.names)) {
        for (auto& s :
             db::certificates::replica_servings(ctx.pool, pred->identity_key, owner, pred->names)) {
            // Searches the growing list, so a second predecessor serving of an agent just added is
            // dropped as well.
            const bool known = std::any_of(out.begin(), out.end(),
                                           [&](const auto& o) { return o.agent_id == s.agent_id; });
            if (!known) out.push_back(std::move(s));
        }
    }
    return out;
}

// Goes from the endpoint's host name to its certificate and owner, then to the identity, the gated
// replicas and their servings, and sends adopt_key to each replica that still needs the key. A
// failed lookup of the identity, replicas or servings ends it quietly with nothing sent. Once the
// loop has begun, a replica that cannot be primed is skipped and the next one is tried.
void prime_certificate_replicas(const ActionContext& ctx) {
    const auto& host = ctx.asset.hostname;
    const auto cert =
        services::replica::certificate_and_owner_for_hostname(host, ctx.pool, ctx.asset.agent_id);
    if (!cert) return;
    const auto& [fingerprint, owner] = *cert;
    std::optional<db::certificates::IdentityWireDomains> identity;
    try {
        identity =
            db::certificates::identity_and_wire_domains_for_fingerprint(ctx.pool, fingerprint);
    } catch (const std::exception&) {
        return;
    }
    if (!identity) return;
    std::vector<manage_domain::replica::ReplicaRef> replicas;
    std::vector<db::certificates::ReplicaServing> servings;
    try {
        replicas = manage_domain::replica::replicas_for_certificate_gated_with_identity(
                       ctx.pool, fingerprint, *identity, ctx.asset.agent_id, now_of(ctx))
                       .replicas;
        // Ends here for an unreplicated certificate, before the lineage is looked up.
        if (replicas.empty()) return;
        servings = replica_servings_for_lineage(ctx, *identity, owner);
    } catch (const std::exception&) {
        return;
    }
    const auto lead_port = port_or_443(ctx.asset.port);
    for (const auto& r : replicas) {
        // A replica whose id does not parse, or for which no serving is found below, is passed
        // over without a log line.
        const auto vesko = core::AgentId::parse(r.vesko_id);
        if (!vesko) continue;
        const auto serving = std::find_if(servings.begin(), servings.end(),
                                          [&](const auto& s) { return s.agent_id == *vesko; });
        if (serving == servings.end()) continue;
        // The pair holds the name and port to use on that replica, chosen from its own serving;
        // the endpoint's port is passed in as well. An empty result means the replica cannot be
        // primed by command.
        const auto lead = services::replica::replica_lead_name(ctx.pool, identity->wire_domains,
                                                               *serving, lead_port);
        if (!lead) {
            logging::info(kLogTarget,
                          "replica serves no name this certificate carries - not primed; the key "
                          "has to be placed in that Vesko's certificate directory by hand",
                          {{"hostname", host}, {"vesko", r.vesko_name}});
            continue;
        }
        try {
            // A replica already proved to hold the key for this name gets no second command. If
            // that cannot be told, it is not primed either.
            if (db::commands::adopt_key_proved_managed_key(ctx.pool, *vesko, lead->first)) continue;
        } catch (const std::exception& e) {
            logging::warn(kLogTarget,
                          "could not tell whether this replica already holds the key - not "
                          "priming it",
                          {{"vesko", r.vesko_name}, {"error", e.what()}});
            continue;
        }
        try {
            // The host name is the endpoint the operator acted on, while the primary domain and
            // port are the replica's own, so the two names can differ.
            services::replica::PrimingRequest p;
            p.fleet_id = ctx.fleet_id;
            p.hostname = host;
            p.fingerprint = fingerprint;
            p.vesko_name = r.vesko_name;
            p.primary_domain = lead->first;
            p.owner_agent_id = owner;
            p.vesko_id = *vesko;
            p.port = lead->second;
            // An empty id is not treated as a failure; the success line is just not logged.
            if (auto id = services::replica::prime_replica_key(ctx.state, p, ctx.actor))
                logging::info(kLogTarget,
                              "profile reuses the private key - dispatched adopt_key to a replica "
                              "so it can install what the next renewal delivers",
                              {{"hostname", host}, {"vesko", r.vesko_name}, {"command_id", *id}});
        } catch (const std::exception& e) {
            logging::warn(kLogTarget,
                          "could not dispatch adopt_key to a replica - deliveries to it will "
                          "refuse until the key is held",
                          {{"hostname", host}, {"vesko", r.vesko_name}, {"error", e.what()}});
            // Recorded on the endpoint as well as logged, and the loop goes on with the other
            // replicas.
            command_refusal(ctx, "adopt_key", "dispatch_failed", core::outermost_message(e));
        }
    }
}

// The holder an adopt grants: the Vesko the operator names, else, while no
// Vesko holds the name, its only claimant when that one keeps a file of the
// certificate served there. Refuses a Vesko that cannot hold the name.
std::optional<db::name_grants::Claimant> holder_to_grant(const ActionContext& ctx,
                                                         const std::optional<std::string>& named) {
    const auto& host = ctx.asset.hostname;
    // A Vesko named by the operator is either accepted or refused; this branch does not fall back
    // to the claimants below. An id that does not parse or an inactive Vesko gives 400, and
    // another Vesko's own host name gives 409.
    if (named) {
        const auto id = core::AgentId::parse(*named);
        if (!id) throw refusal(400, "vesko_id is not a Vesko id: " + *named);
        const auto agent = db::agents::get_agent(ctx.pool, *id);
        if (!agent || agent->status != "active")
            throw refusal(400, "vesko_id names no active Vesko: " + *named);
        if (const auto own = db::name_grants::own_host_agent(ctx.pool, host);
            own && !db::certificates::same_agent_id(*own, agent->id.str()))
            throw refusal(409,
                          host + " is another Vesko's enrolled host name; no other Vesko holds it",
                          "own_host_name");
        // The evidence stays empty, as the callers here use just the id and the name.
        return db::name_grants::Claimant{agent->id.str(), agent->name, {}};
    }
    // An existing holder is left in place. An empty result means that nothing is granted, not that
    // the adopt fails.
    if (db::name_grants::has_holder(ctx.pool, host)) return std::nullopt;
    const auto facts = db::name_grants::holder_facts(ctx.pool, host);
    // With no claimant there is nobody to grant to, and with two or more the choice is left to the
    // operator, so the adopt goes on without a grant.
    if (facts.claimants.size() != 1) return std::nullopt;
    const auto& only = facts.claimants.front();
    // A sole claimant is not enough by itself: its evidence must include "holds_file".
    if (std::find(only.evidence.begin(), only.evidence.end(), "holds_file") == only.evidence.end())
        return std::nullopt;
    return only;
}

// The Vesko an adopt chose holds the siblings the adopt takes under
// management with it where that Vesko claims them and no Vesko holds them:
// one operator's choice for the certificate's names.
void grant_sibling(const ActionContext& ctx, const std::string& sibling,
                   const db::name_grants::Claimant& holder) {
    // Runs after the sibling has been adopted, so a failure here must not stop the rest of the
    // adopt. A sibling that has a holder, or that the chosen Vesko does not claim, is left without
    // a new grant.
    drop_failure([&] {
        if (db::name_grants::has_holder(ctx.pool, sibling)) return;
        for (const auto& c : db::name_grants::holder_facts(ctx.pool, sibling).claimants)
            if (db::certificates::same_agent_id(c.agent_id, holder.agent_id)) {
                // Recorded under the operator's name, or "system" when the action has no actor.
                db::name_grants::grant(ctx.pool, sibling, holder.agent_id, "adopted",
                                       ctx.actor.value_or("system"));
                return;
            }
    });
}

}  // namespace

// The reach is the number of ids in applied_to, so three assigned endpoints give a reach of 3. The
// via value tells the two callers apart: "adopt" or "policy".
void audit_profile_assignment(const ActionContext& ctx, const std::string& via,
                              const std::string& profile_id, const std::string& profile_name,
                              const std::vector<std::string>& applied_to) {
    audit(ctx, "renewal_profile_assigned",
          {{"applied_to", applied_to},
           {"profile_id", profile_id},
           {"profile_name", profile_name},
           {"reach", applied_to.size()},
           {"via", via}});
}

// Returns the refusal instead of throwing it, and an empty result means the profile may be used.
// Both arms call it before their first write. The tests run from narrow to costly: a path other
// than http01, a missing certificate or an identity that cannot be replicated ends it before the
// replicas are listed.
std::optional<http::ApiError> refuse_http01_profile_for_replicated_certificate(
    const ActionContext& ctx, const db::renewal_profiles::RenewalProfileRow& profile) {
    if (profile.issuance_path != "http01") return std::nullopt;
    const auto cert = services::replica::certificate_and_owner_for_hostname(
        ctx.asset.hostname, ctx.pool, ctx.asset.agent_id);
    if (!cert) return std::nullopt;
    if (!db::certificates::identity_possibly_replicated(ctx.pool, cert->first, cert->second))
        return std::nullopt;
    const auto replicas = manage_domain::replica::replicas_for_certificate_gated(
                              ctx.pool, cert->first, ctx.asset.agent_id, now_of(ctx))
                              .replicas;
    // Being possibly replicated is not enough for a refusal; at least one replica must pass the
    // gate at the current time. Their names go into the message.
    if (replicas.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& r : replicas) names.push_back(r.vesko_name);
    const auto text = services::renewal_preflight::replica_needs_ostrel_driven_lane_text(names);
    return refusal(409, text.message + ". " + text.remedy + ".", "replicated_requires_dns01", true);
}

// Does nothing unless the profile keeps the private key. Otherwise it primes the replicas and then
// sends adopt_key to the agent that serves the endpoint. Both arms call it after the profile is
// assigned, so dispatch problems are logged and recorded as command refusals instead of being
// thrown.
void dispatch_adopt_key_for_reuse(const ActionContext& ctx,
                                  const db::renewal_profiles::RenewalProfileRow& profile) {
    if (!profile.keep_private_key) return;
    const auto& host = ctx.asset.hostname;
    const auto primary = adopt_key_primary_domain(ctx.pool, host);
    // Comes before the agent lookup, so replicas are primed even when no active Vesko serves the
    // endpoint itself.
    drop_failure([&] { prime_certificate_replicas(ctx); });
    // A failed lookup leaves this empty and is handled like an endpoint without an agent.
    std::optional<core::AgentId> agent;
    drop_failure([&] { agent = endpoint_agent(ctx); });
    if (!agent) {
        logging::warn(kLogTarget,
                      "profile reuses the private key but no active Vesko serves this endpoint - "
                      "adopt_key not dispatched",
                      {{"hostname", host}});
        command_refusal(ctx, "adopt_key", "no_agent",
                        "no active Vesko agent for endpoint when reuse was chosen");
        return;
    }
    try {
        wire::command::v1::AdoptKey cmd;
        cmd.primary_domain = primary;
        cmd.port = port_or_443(ctx.asset.port);
        const auto id = services::commands::dispatch(ctx.state, *agent, std::move(cmd));
        logging::info(kLogTarget,
                      "profile reuses the private key - dispatched adopt_key so the next renewal "
                      "can honour it",
                      {{"hostname", host}, {"profile", profile.name}, {"command_id", id}});
    } catch (const std::exception& e) {
        logging::warn(kLogTarget,
                      "could not dispatch adopt_key - reuse renewals will refuse until the key is "
                      "held",
                      {{"hostname", host}, {"error", e.what()}});
        command_refusal(ctx, "adopt_key", "dispatch_failed", core::outermost_message(e));
    }
}

// Checks come first, then the asset, profile, name authorization and holder grant, then the switch
// to managed. Audit, key adoption and the siblings follow, because they build on an endpoint that
// is already managed.
ActionResult run_arm(const ActionContext& ctx, const ma::Adopt& a) {
    const auto& host = ctx.asset.hostname;
    // A repeated adopt ends here with a 409 that carries the current state as its code.
    if (ctx.asset.fleet_state != "fleet_unmanaged")
        throw refusal(409, "endpoint is not unmanaged (state: " + ctx.asset.fleet_state + ")",
                      ctx.asset.fleet_state);
    if (a.profile_id.empty()) throw refusal(400, "a renewal profile is required before promoting");
    const auto profile_id = core::ProfileId::parse_or_throw(a.profile_id);
    const auto profile = db::renewal_profiles::get(ctx.pool, profile_id);
    if (!profile) throw refusal(400, "renewal profile not found");
    if (auto refused = refuse_http01_profile_for_replicated_certificate(ctx, *profile))
        throw *refused;
    // Decided before the first write, so a refused Vesko changes nothing; the grant itself is
    // written further down.
    const auto holder = holder_to_grant(ctx, a.vesko_id);
    std::string asset_id;
    // An inventory asset already linked is reused. Otherwise one is created and linked; filling in
    // its probe data from scans and linking it may fail without stopping the adopt, since the id
    // is passed on directly.
    if (ctx.asset.inventory_asset_id) {
        asset_id = *ctx.asset.inventory_asset_id;
    } else {
        asset_id = db::inventory::upsert_inventory_asset(ctx.pool, host, ctx.asset.port,
                                                         "inventory_promoted");
        drop_failure([&] {
            db::inventory::backfill_probe_from_scans(ctx.pool, asset_id, host, ctx.asset.port);
        });
        drop_failure(
            [&] { db::inventory::link_fleet_inventory(ctx.pool, ctx.fleet_id, asset_id); });
    }
    // One group index for every group question of this action.
    db::certificates::GroupNames groups(ctx.pool);
    // The ids returned here feed the audit entry, the activity event and the endpoint count in its
    // text.
    const auto applied_to =
        db::renewal_profiles::assign_to_fleet(ctx.pool, groups, ctx.fleet_id, profile_id);
    // Whatever may still fail comes before the endpoint is managed, so a
    // failed adopt leaves it unmanaged and can simply be asked again.
    if (profile->issuance_path != "builtin_ca")
        db::profiles::authorize_acme_names(
            ctx.pool, services::renewal::planned_renewal_names(ctx.pool, host, ctx.asset.port));
    if (holder)
        db::name_grants::grant(ctx.pool, host, holder->agent_id, "adopted",
                               ctx.actor.value_or("system"));
    adopt_one_endpoint(ctx.pool, groups, ctx.fleet_id, host, asset_id, *profile);
    // Also serves as the template for the siblings' audit entries below.
    nlohmann::json detail = {{"from_state", "fleet_unmanaged"}, {"hostname", host},
                             {"port", ctx.asset.port},          {"profile_id", a.profile_id},
                             {"profile_name", profile->name},   {"to_state", "fleet_managed"}};
    if (holder) detail["holder"] = holder->vesko;
    audit(ctx, "fleet_endpoint_adopted", detail);
    audit_profile_assignment(ctx, "adopt", a.profile_id, profile->name, applied_to);
    nlohmann::ordered_json meta;
    meta["applied_to"] = applied_to;
    meta["hostname"] = host;
    meta["profile_id"] = a.profile_id;
    meta["profile_name"] = profile->name;
    activity_event(ctx, activity::Severity::Info, activity::EventCategory::Lifecycle,
                   "Management started for " + ticked(host) + " by " + actor_name(ctx.actor) +
                       " (profile " + profile->name + ", applied to " +
                       std::to_string(applied_to.size()) + " endpoint(s))",
                   std::move(meta));
    // Called once for the endpoint the operator chose, not again for each sibling.
    dispatch_adopt_key_for_reuse(ctx, *profile);
    // Uses the same group index as the assignment above. A sibling that fails is logged and
    // skipped, with no grant and no audit entry, while the endpoint and the other siblings stay
    // adopted.
    for (const auto& sibling : adoptable_group_members(ctx.pool, groups, ctx.asset)) {
        try {
            adopt_group_member(ctx.pool, groups, sibling, *profile);
        } catch (const std::exception& e) {
            logging::warn(kLogTarget,
                          "adopt: sibling could not be taken under management with the "
                          "certificate",
                          {{"hostname", sibling.hostname}, {"via", host}, {"error", e.what()}});
            continue;
        }
        if (holder) grant_sibling(ctx, sibling.hostname, *holder);
        // A copy, so one sibling's values do not leak into the next. Adopting a.test with sibling
        // b.test gives an entry with hostname b.test and via a.test.
        auto sibling_detail = detail;
        sibling_detail["hostname"] = sibling.hostname;
        sibling_detail["port"] = sibling.port;
        sibling_detail["via"] = host;
        // Filed under the sibling's own id, not the endpoint's. The replace handler swaps invalid
        // UTF-8 for a replacement character; the default handler would throw here, outside the try
        // block, and end the loop.
        audit_text(ctx, "fleet_endpoint_adopted",
                   sibling_detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   sibling.id);
    }
    return dto::action_result::Ok{};
}

// The counterpart of adopt for an endpoint that is already under management: it changes the
// profile of the whole host name group and grants no holder. The checks, including the one for
// replicated certificates, come before the assignment, so a refusal leaves the old profile in
// place.
ActionResult run_arm(const ActionContext& ctx, const ma::Policy& a) {
    if (ctx.asset.fleet_state == "fleet_unmanaged")
        throw refusal(409, "endpoint is not currently managed", ctx.asset.fleet_state);
    // Parsed without throwing, so a malformed id gets this arm's own 400 message.
    const auto profile_id = core::ProfileId::parse(a.profile_id);
    if (!profile_id) throw refusal(400, "invalid renewal policy id");
    const auto profile = db::renewal_profiles::get(ctx.pool, *profile_id);
    if (!profile) throw refusal(400, "renewal profile not found");
    if (auto refused = refuse_http01_profile_for_replicated_certificate(ctx, *profile))
        throw *refused;
    const auto applied_to =
        db::renewal_profiles::assign_to_hostname_group(ctx.pool, ctx.asset.hostname, *profile_id);
    if (profile->issuance_path != "builtin_ca")
        db::profiles::authorize_acme_names(
            ctx.pool,
            services::renewal::planned_renewal_names(ctx.pool, ctx.asset.hostname, ctx.asset.port));
    audit_profile_assignment(ctx, "policy", a.profile_id, profile->name, applied_to);
    // The new profile may keep the private key where the old one did not, so the key has to be
    // adopted before the next renewal can reuse it.
    dispatch_adopt_key_for_reuse(ctx, *profile);
    // Comes last, after the profile has been assigned and the key commands have been tried.
    fleet_asset_changed(ctx);
    return dto::action_result::Ok{};
}

}  // namespace api::ui::manage_actions
