/*
 * Takes an operator's request for a host name and port through validation, database writes and the
 * queueing of a first issuance. Input, permission, profile, agent and duplicates are checked
 * before the first write, so those refusals leave nothing behind. A refusal or failure while the
 * renewal is being created is answered by undoing the new serving and host record. After the
 * renewal is queued, extra names get their rows and management, and each name is declared to the
 * agent; a failure for one name there is logged and the others go on. The route runs this work on
 * the long-operations pool.
 */
#include "api/ui/manage_actions/add_endpoint.hpp"

#include <algorithm>

#include "activity/activity.hpp"
#include "api/ui/answer.hpp"
#include "api/ui/authorization.hpp"
#include "runtime/api_ui_log_target.hpp"
#include "api/ui/manage_actions/hostname.hpp"
#include "api/ui/manage_actions/records.hpp"
#include "api/ui/manage_actions/renew.hpp"
#include "lifecycle/manage_adoption.hpp"
#include "auth/extract.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/fleet/agents.hpp"
#include "db/auth/audit.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/ca/profiles.hpp"
#include "db/renewals/renewals.hpp"
#include "db/inventory/servings.hpp"
#include "http/body.hpp"
#include "http/deferred.hpp"
#include "services/commands.hpp"
#include "services/long_ops.hpp"
#include "services/renewal.hpp"

namespace api::ui::manage_actions {
namespace {

using services::renewal_preflight::PreflightRefusal;

// Exact match on the three DNS paths; with another path, such as "http01", a wildcard name is
// refused with 409.
bool is_dns01_path(std::string_view path) {
    return path == "local_dns" || path == "delegated_dns" || path == "direct_dns";
}

// The host name's shape: a single leading "*." label, or a plain name.
void check_name_shape(const std::string& host, const std::string& raw,
                      const db::renewal_profiles::RenewalProfileRow& profile) {
    // For "*.example.com" the rest is "example.com" and passes the shape test. "*.com" is refused
    // because its rest has no dot, and "*.*.example.com" because its rest still has a star.
    if (host.size() >= 2 && host.starts_with("*.")) {
        const auto rest = std::string_view(host).substr(2);
        if (rest.empty() || rest.find('*') != std::string_view::npos ||
            rest.find('.') == std::string_view::npos)
            throw refusal(400, "wildcard hostname must be a single leading *. label");
        if (!is_valid_hostname(rest)) throw refusal(400, invalid_hostname_message(raw));
        // Asked last, so a malformed name gets a 400 whatever the profile, and only a well-formed
        // wildcard gets the 409 about the profile.
        if (!is_dns01_path(profile.issuance_path))
            throw refusal(409,
                          "a wildcard endpoint can only be issued via DNS-01 - pick a DNS-01 "
                          "renewal profile",
                          "wildcard_requires_dns01");
        return;
    }
    // Also catches a bare "*", which is too short for the wildcard branch above, and a star in the
    // middle such as "a.*.example.com".
    if (host.find('*') != std::string::npos)
        throw refusal(400, "hostname may not contain '*' except as a leading *. label");
    if (!is_valid_hostname(host)) throw refusal(400, invalid_hostname_message(raw));
}

// Returns the extra names normalized and in request order, without blanks, repeats or the main
// host. With host "a.test", the entries "b.test", "", "a.test", "b.test" leave just "b.test". One
// invalid entry refuses the whole request and is quoted as the operator typed it.
std::vector<std::string> extra_names(const dto::AddEndpointRequest& request,
                                     const std::string& host) {
    std::vector<std::string> kept;
    for (const auto& entry : request.additional_names) {
        const auto name = core::normalize_hostname(entry);
        if (name.empty()) continue;
        if (name.find('*') != std::string::npos || !is_valid_hostname(name))
            throw refusal(400, "additional name " + quoted_literal(entry) +
                                   " is not a valid hostname - one plain name per line, no "
                                   "wildcards");
        if (name == host || std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
        kept.push_back(name);
    }
    return kept;
}

// Runs while another error is on its way to the caller, so a failed delete must not replace that
// error.
void delete_serving(db::Pool& pool, const std::string& serving_id) {
    drop_failure([&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("DELETE FROM servings WHERE id = $1", serving_id);
        });
    });
}

// A refused or failed first issuance leaves the host as it was: the new
// serving goes, and so does a host record this request made (when nothing
// else serves the name); a record that was there gets its fleet state and
// profile back.
void undo_add_endpoint(db::Pool& pool, const std::string& serving_id,
                       const db::hostname_records::HostnameRecord& record,
                       const std::optional<db::hostname_records::HostnameRecord>& before) {
    // The serving has to go first: the delete below spares a host record whose name still has a
    // serving, so with this one in place it would match nothing.
    delete_serving(pool, serving_id);
    if (!before) {
        // Stays false when the delete fails or when another serving keeps the record. In both
        // cases the code goes on and puts the record back to unmanaged without a profile.
        bool removed = false;
        drop_failure([&] {
            removed = pool.autocommit([&](pqxx::nontransaction& tx) {
                return tx
                           .exec_params("DELETE FROM hostname_records h WHERE id = $1 AND NOT"
                                        " EXISTS (SELECT 1 FROM servings s WHERE s.hostname ="
                                        " h.hostname)",
                                        record.id)
                           .affected_rows() > 0;
            });
        });
        if (removed) return;
    }
    drop_failure([&] {
        db::hostname_records::set_fleet_state(pool, record.id,
                                              before ? before->fleet_state : "fleet_unmanaged");
    });
    // An empty policy is written when there was no earlier record or it had no profile, which
    // takes away the profile this request set.
    drop_failure([&] {
        std::optional<core::ProfileId> policy;
        if (before && before->renewal_policy_id)
            policy = core::ProfileId::stored(*before->renewal_policy_id);
        db::hostname_records::set_renewal_policy(pool, record.id, policy);
    });
}

void warn(std::string_view message, const std::string& hostname, const char* other_key,
          const std::string& other, const std::string& error) {
    logging::warn(kLogTarget, message,
                  {{"hostname", hostname}, {other_key, other}, {"error", error}});
}

}  // namespace

// The name's host record must exist already, or this throws; add_endpoint therefore passes only
// names whose rows were created. The profile is assigned first, then the member is adopted, both
// through the same group index.
void adopt_add_endpoint_san(db::Pool& pool, db::certificates::GroupNames& groups,
                            const std::string& name, const core::ProfileId& profile_id,
                            const db::renewal_profiles::RenewalProfileRow& profile) {
    auto record = db::hostname_records::get_by_hostname(pool, name);
    if (!record) throw core::Error("no spine row for " + name);
    const auto asset = db::inventory::fleet_asset_row_from_hostname_record(pool, *record);
    db::renewal_profiles::assign_to_fleet(pool, groups, asset.id, profile_id);
    adopt_group_member(pool, groups, asset, profile);
}

// The order matters: checks, then the state needed for an undo, then the writes, then the renewal,
// then the extra names. The returned id is that of the host record, not of the serving or the
// renewal.
dto::AddEndpointResult add_endpoint(AppState& state, const ::auth::AuthContext& caller,
                                    const dto::AddEndpointRequest& request) {
    auto& pool = *state.pool;
    authorization::require_capability(caller, ::auth::Capability::manage_fleet);
    // Kept next to the normalized name so that an error message can show what the operator typed.
    const std::string raw = core::trim(request.hostname);
    const std::string host = core::normalize_hostname(request.hostname);
    if (host.empty()) throw refusal(400, "hostname is required");
    if (request.port < 1 || request.port > 65535)
        throw refusal(400, "port must be between 1 and 65535");
    if (request.profile_id.empty()) throw refusal(400, "renewal profile is required");
    if (request.agent_id.empty()) throw refusal(400, "vesko agent is required");
    const auto profile_id = core::ProfileId::parse_or_throw(request.profile_id);
    const auto profile = db::renewal_profiles::get(pool, profile_id);
    if (!profile) throw refusal(404, "renewal profile not found");
    const auto agent_id = core::AgentId::parse_or_throw(request.agent_id);
    const auto agent = db::agents::get_agent(pool, agent_id);
    if (!agent) throw refusal(404, "vesko agent not found");
    if (agent->status != "active")
        throw refusal(409, "agent is not active (status: " + agent->status + ")");
    check_name_shape(host, raw, *profile);
    // The pair of name and port decides: the same host on a port not yet served passes this check.
    if (db::servings::get_freshest_for_hostname_port(pool, host, request.port))
        throw refusal(409, "this endpoint is already in the fleet", "already_fleet");
    // Stays false if the lookup fails, so a failed lookup does not block the request.
    bool active = false;
    drop_failure([&] {
        active = db::renewals::has_active_renewal_for_target_host_port(pool, host, request.port);
    });
    if (active)
        throw refusal(409, "a renewal is already in progress for this endpoint", "renewal_active");
    const auto extras = extra_names(request, host);

    // Must be read before the writes below. An empty value later tells the undo that this request
    // made the host record and may delete it; otherwise it holds the state and profile to restore.
    const auto before = db::hostname_records::get_by_hostname(pool, host);
    const auto serving = db::inventory::create_serving_for_add_endpoint(
        pool, host, request.port, agent_id, std::string("vesko_local"));
    const auto record = db::hostname_records::ensure(pool, host, "scan");
    db::hostname_records::set_renewal_policy(pool, record.id, core::ProfileId::stored(profile->id));
    drop_failure([&] { db::profiles::add_acme_domain(pool, host); });
    for (const auto& name : extras)
        drop_failure([&] { db::profiles::add_acme_domain(pool, name); });

    // The renewal is tied to the new serving through its id, while the undo and the result use the
    // host record's id.
    services::renewal::RenewalRequest renewal;
    renewal.hostname = host;
    renewal.port = request.port;
    renewal.initiated_by = "api_add_endpoint";
    renewal.additional_names = extras;
    renewal.fleet_id = serving.id;
    renewal.agent_id = agent_id;
    renewal.profile_id = request.profile_id;
    renewal.first_issuance = true;
    std::optional<services::renewal::RenewalOutcome> created;
    // Both handlers undo first. A pre-flight refusal is then audited and turned into a 409 with
    // its code; anything else goes on to the caller unchanged.
    try {
        created = services::renewal::create_renewal(state, renewal);
    } catch (const PreflightRefusal& r) {
        undo_add_endpoint(pool, serving.id, record, before);
        const auto codes = refusal_codes(r);
        const std::string code = refusal_state(r, renewal.override_preflight);
        db::audit::audit_command_refusal(pool, caller.actor(), "add_endpoint", host, request.port,
                                         code, preflight_refusal_reason(codes));
        throw refusal(409, preflight_refusal_message(codes, r), code, true);
    } catch (...) {
        undo_add_endpoint(pool, serving.id, record, before);
        throw;
    }
    // Holds a value here, since both handlers above leave by throwing.
    const auto& outcome = *created;

    // Every extra name's row first, so the one group index of the adoptions
    // below tracks all of them.
    std::vector<std::string> minted;
    // The renewal is queued by now, so a failure costs just that name: it is logged and left out
    // of the adoption loop.
    for (const auto& name : extras) {
        try {
            db::inventory::ensure_hostname_and_serving_for_add_endpoint_san(
                pool, name, request.port, agent_id, core::now_iso());
            minted.push_back(name);
        } catch (const std::exception& e) {
            warn("add_endpoint: could not mint the SAN name's row; the Vesko's sweep will", host,
                 "san", name, e.what());
        }
    }
    db::certificates::GroupNames groups(pool);
    for (const auto& name : minted) {
        try {
            adopt_add_endpoint_san(pool, groups, name, profile_id, *profile);
        } catch (const std::exception& e) {
            warn("add_endpoint: SAN row minted but could not be taken under management", host,
                 "san", name, e.what());
        }
    }
    // Built from the extras and not from the minted names, so a name whose row could not be
    // created is still declared to the agent.
    std::vector<std::string> declared{host};
    declared.insert(declared.end(), extras.begin(), extras.end());
    for (const auto& name : declared) {
        try {
            wire::command::v1::DeclareServing cmd;
            cmd.hostname = name;
            // The cast loses nothing, because the port was checked to lie between 1 and 65535.
            cmd.port = static_cast<std::uint16_t>(request.port);
            services::commands::dispatch(state, agent_id, std::move(cmd));
        } catch (const std::exception& e) {
            logging::warn(kLogTarget, "add_endpoint: declare_serving dispatch failed",
                          {{"hostname", name}, {"agent_id", agent_id.str()}, {"error", e.what()}});
        }
    }
    // The activity sink is optional, and a failed event does not undo the queued renewal.
    if (state.activity) {
        nlohmann::ordered_json meta;
        meta["agent_id"] = outcome.agent_id;
        meta["command_id"] = outcome.command_id;
        meta["method"] = outcome.method;
        meta["renewal_id"] = outcome.renewal_id;
        drop_failure([&] {
            state.activity->emit_event(activity::Severity::Info, activity::EventCategory::Renewal,
                                       "Add-endpoint renewal queued for " + ticked(host) + " via " +
                                           outcome.method + " (" + outcome.renewal_id.str() + ")",
                                       host, std::nullopt, std::move(meta));
        });
    }
    return dto::AddEndpointResult{record.id};
}

http::Response add_endpoint_route(AppState& state, http::Request& req) {
    // Caller and body are read from the request here and handed to the deferred work by value. The
    // application state is captured by reference and must outlive that work. The capability check
    // runs later, inside add_endpoint.
    const auto caller = ::auth::extract_auth_context(state, req);
    auto body = http::read_json<dto::AddEndpointRequest>(req);
    return http::defer(services::long_ops::pool(), req, [&state, caller, body = std::move(body)] {
        return answer(add_endpoint(state, caller, body));
    });
}

}  // namespace api::ui::manage_actions
