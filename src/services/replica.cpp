#include "services/replica.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "activity/activity.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/auth/audit.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/manage_rows.hpp"
#include "db/renewals/renewals.hpp"
#include "db/inventory/servings.hpp"
#include "manage_domain/replica.hpp"
#include "services/commands.hpp"
#include "services/delivery.hpp"
#include "services/renewal.hpp"

namespace services::replica {

namespace {

constexpr std::string_view kTarget = "services::replica";
namespace certs = db::certificates;

// The failure as the caller shows it: its outermost message.
std::string display(const std::exception& e) {
    if (const auto* err = dynamic_cast<const core::Error*>(&e); err && !err->chain().empty())
        return err->chain().front();
    return e.what();
}

void emit(const AppState& state, activity::Severity severity, std::string message,
          std::optional<std::string> hostname, std::optional<std::string> fleet_id,
          nlohmann::ordered_json metadata) {
    if (!state.activity) return;
    try {
        state.activity->emit_event(severity, activity::EventCategory::Lifecycle, std::move(message),
                                   std::move(hostname), std::move(fleet_id), std::move(metadata));
    } catch (const std::exception&) {
    }
}

// A dispatch stands whether or not its audit row could be written.
void audit_quietly(db::Pool& pool, const std::string& event,
                   const std::optional<std::string>& actor, const std::string& command_id,
                   const nlohmann::ordered_json& detail) {
    try {
        db::audit::insert_audit(pool, event, actor, command_id, detail.dump());
    } catch (const std::exception&) {
    }
}

bool same_agent(const std::string& a, const std::string& b) {
    return core::ascii_lower(a) == core::ascii_lower(b);
}

std::string missing_pem_refusal(const AppState& state, const certs::ReplicaServing& replica,
                                const core::RenewalId& renewal_id) {
    logging::warn(kTarget,
                  "replica delivery skipped: no issued certificate PEM stored for this renewal",
                  {{"vesko", replica.agent_name}, {"renewal_id", renewal_id}});
    std::optional<db::renewals::RenewalRow> row;
    try {
        row = db::renewals::get_renewal(*state.pool, renewal_id);
    } catch (const std::exception&) {
    }
    if (row && row->method == "http01")
        return "no issued certificate PEM stored for this renewal - the profile uses HTTP-01, "
               "which never hands the issued certificate to the Ostrel - switch it to a DNS-01 "
               "profile";
    return "no issued certificate PEM stored for this renewal";
}

}  // namespace

std::string no_presented_name_refusal(const std::string& vesko_name) {
    return vesko_name + " " + "serves no name this certificate carries" +
           ", only a host covered by its wildcard, so Korvane cannot tell it which directory to "
           "use. Copy the private key into that Vesko's own certificate directory by hand.";
}

std::vector<std::string> wire_domains_led_by(const std::vector<std::string>& wire_names,
                                             const std::string& lead) {
    std::vector<std::string> out{lead};
    for (const auto& n : wire_names)
        if (n != lead) out.push_back(n);
    return out;
}

ReplicaDispatch deliver_one(const AppState& state, const certs::ReplicaServing& replica,
                            const std::string& fingerprint, const std::string& owner_agent_id,
                            const std::optional<core::RenewalId>& renewal_id,
                            const std::optional<std::string>& actor) {
    auto& pool = *state.pool;
    auto refuse = [&](std::string why) {
        return ReplicaDispatch{replica.agent_name, std::nullopt, std::move(why)};
    };
    std::optional<certs::IdentityWireDomains> identity;
    try {
        identity = certs::identity_and_wire_domains_for_fingerprint(pool, fingerprint);
    } catch (const std::exception& e) {
        return refuse(display(e));
    }
    if (!identity) return refuse("no certificate identity found for fingerprint " + fingerprint);
    if (identity->wire_domains.empty())
        return refuse("certificate " + fingerprint + " presents no DNS names to deliver");

    const auto lead = replica_lead_name(pool, identity->wire_domains, replica, 443);
    if (!lead) return refuse(no_presented_name_refusal(replica.agent_name));
    const auto names = wire_domains_led_by(identity->wire_domains, lead->first);

    std::optional<core::RenewalId> rid = renewal_id;
    if (!rid) {
        try {
            rid = db::cert_deployments::renewal_owned_by_for_fingerprint(pool, fingerprint,
                                                                         owner_agent_id);
        } catch (const std::exception& e) {
            return refuse(display(e));
        }
        if (!rid) return refuse("no owner deployment found for fingerprint " + fingerprint);
    }

    std::optional<std::pair<std::string, std::string>> pem;
    try {
        pem = db::renewals::issued_pem(pool, *rid);
    } catch (const std::exception& e) {
        return refuse(display(e));
    }
    if (!pem) return refuse(missing_pem_refusal(state, replica, *rid));

    std::optional<db::servings::Serving> serving;
    try {
        serving = live_serving_of(pool, lead->first, replica.agent_id);
    } catch (const std::exception& e) {
        return refuse(display(e));
    }
    if (!serving) return refuse("no live serving found for replica vesko " + replica.agent_name);

    auto hint = services::renewal::directory_of(replica.cert_file_path);
    if (hint && hint->empty()) hint.reset();
    const auto sent = services::delivery::deliver_cert_to_serving(
        state, *serving, pem->first, pem->second, names, std::nullopt, hint);
    if (!sent.command_id) return refuse(sent.error.value_or("deliver_cert was not queued"));
    const auto& command_id = *sent.command_id;

    nlohmann::ordered_json detail;
    detail["fingerprint"] = fingerprint;
    detail["path"] = replica.cert_file_path;
    detail["renewal_id"] = *rid;
    detail["vesko"] = replica.agent_name;
    audit_quietly(pool, "replica_delivery_dispatched", actor, command_id, detail);
    nlohmann::ordered_json meta;
    meta["command_id"] = command_id;
    meta["fingerprint"] = fingerprint;
    meta["renewal_id"] = *rid;
    meta["vesko"] = replica.agent_name;
    emit(state, activity::Severity::Info,
         "Certificate dispatched to replica " + replica.agent_name + " for " + lead->first,
         serving->hostname, std::nullopt, std::move(meta));
    return {replica.agent_name, command_id, std::nullopt};
}

// --- key priming ----------------------------------------------------------

std::optional<std::string> prime_replica_key(const AppState& state, const PrimingRequest& request,
                                             const std::optional<std::string>& actor) {
    auto& pool = *state.pool;
    // The edges that build the request parsed its ids.
    const auto vesko_id = core::AgentId::stored(request.vesko_id);
    const auto owner = core::ascii_lower(request.owner_agent_id);
    if (db::commands::adopt_key_in_flight(pool, vesko_id, request.primary_domain))
        return std::nullopt;
    const auto command_id = services::commands::dispatch(
        state, vesko_id,
        wire::command::v1::AdoptKey{request.primary_domain, request.port, std::string()});
    nlohmann::ordered_json detail;
    detail["command_id"] = command_id;
    detail["fingerprint"] = request.fingerprint;
    detail["fleet_id"] = request.fleet_id;
    detail["hostname"] = request.hostname;
    detail["owner_agent_id"] = owner;
    detail["primary_domain"] = request.primary_domain;
    detail["vesko_id"] = vesko_id;
    detail["vesko_name"] = request.vesko_name;
    audit_quietly(pool, "replica_key_priming_dispatched", actor, command_id, detail);
    emit(state, activity::Severity::Info,
         "Priming the private key on replica " + request.vesko_name + " for " + request.hostname +
             " before delivering the certificate",
         request.hostname, request.fleet_id, detail);
    return command_id;
}

std::optional<OrderedPriming> parse_ordered_priming(const std::string& detail) {
    const auto doc = nlohmann::json::parse(detail, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        auto v = it->get<std::string>();
        if (v.empty()) return std::nullopt;
        return v;
    };
    auto hostname = text("hostname"), vesko = text("vesko_name"), fp = text("fingerprint"),
         owner = text("owner_agent_id");
    if (!hostname || !vesko || !fp || !owner) return std::nullopt;
    auto owner_id = core::AgentId::parse(*owner);
    if (!owner_id) return std::nullopt;
    return OrderedPriming{*hostname, *vesko, *fp, text("fleet_id"), std::move(*owner_id)};
}

void decline(const AppState& state, const OrderedPriming& record, const std::string& reason) {
    nlohmann::ordered_json meta;
    meta["fingerprint"] = record.fingerprint;
    meta["reason"] = reason;
    meta["vesko"] = record.vesko_name;
    emit(state, activity::Severity::Warning,
         "Certificate not delivered to replica " + record.vesko_name + " for " + record.hostname +
             ": " + reason,
         record.hostname, record.fleet_id, std::move(meta));
}

void report_failed_key_priming(const AppState& state, const std::string& command_id,
                               const std::string& failure) {
    std::optional<std::string> detail;
    try {
        detail = db::audit::latest_detail_for_target(*state.pool, "replica_key_priming_dispatched",
                                                     command_id);
    } catch (const std::exception&) {
        return;
    }
    if (!detail) return;
    if (auto record = parse_ordered_priming(*detail))
        decline(state, *record, "the key adoption failed: " + failure);
}

void deliver_after_key_adoption(const AppState& state, const core::AgentId& agent,
                                const core::CommandId& command_id) {
    auto& pool = *state.pool;
    const std::string* agent_id = &agent.str();
    std::optional<std::string> detail;
    try {
        detail =
            db::audit::latest_detail_for_target(pool, "replica_key_priming_dispatched", command_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "key adoption ack: could not read the priming record",
                      {{"command_id", command_id.str()}, {"error", e.what()}});
        return;
    }
    if (!detail) return;
    const auto record = parse_ordered_priming(*detail);
    if (!record) {
        logging::warn(kTarget,
                      "key adoption ack: the priming record is incomplete - no delivery ordered",
                      {{"command_id", command_id.str()}});
        return;
    }
    auto no = [&](const std::string& reason) { decline(state, *record, reason); };

    std::optional<db::commands::CommandRow> command;
    try {
        command = db::commands::get_command(pool, command_id);
    } catch (const std::exception&) {
    }
    if (!command || !command->result) return no("the Vesko reported no answer to the key adoption");
    if (!db::commands::key_adoption_proves_managed_key(*command->result)) {
        const auto doc = nlohmann::json::parse(*command->result, nullptr, false);
        if (doc.is_object()) {
            const auto it = doc.find("refusal");
            if (it != doc.end() && it->is_string() && !it->get<std::string>().empty())
                return no(it->get<std::string>());
        }
        return no("the key adoption did not complete");
    }

    std::optional<certs::IdentityWireDomains> identity;
    try {
        identity = certs::identity_and_wire_domains_for_fingerprint(pool, record->fingerprint);
    } catch (const std::exception& e) {
        return no("the certificate could not be read: " + display(e));
    }
    if (!identity) return no("the certificate is no longer known to the Ostrel");

    manage_domain::replica::GatedReplicas gated;
    try {
        gated = manage_domain::replica::replicas_for_certificate_gated_with_identity(
            pool, record->fingerprint, *identity, record->owner_agent_id,
            std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        return no("its replicas could not be derived: " + display(e));
    }
    const bool waiting = std::any_of(gated.replicas.begin(), gated.replicas.end(), [&](auto& r) {
        return core::ascii_lower(r.vesko_id) == *agent_id &&
               r.state == manage_domain::replica::ReplicaStateKind::behind;
    });
    if (!waiting) return no("it is no longer waiting on this certificate");

    std::optional<certs::ReplicaServing> serving;
    try {
        const auto current = certs::identity_for_fingerprint(pool, record->fingerprint);
        const auto previous =
            current ? certs::predecessor_identity(pool, current->identity_key, current->names)
                    : std::nullopt;
        if (previous)
            for (auto& s : certs::replica_servings(pool, previous->identity_key,
                                                   record->owner_agent_id, previous->names))
                if (same_agent(s.agent_id, *agent_id)) {
                    serving = std::move(s);
                    break;
                }
    } catch (const std::exception& e) {
        return no("its serving could not be read: " + display(e));
    }
    if (!serving) return no("it has no live serving of this certificate");

    const auto sent = deliver_one(state, *serving, record->fingerprint, record->owner_agent_id,
                                  std::nullopt, std::nullopt);
    if (sent.refusal) no(*sent.refusal);
}

// --- by hostname ------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> certificate_and_owner_for_hostname(
    const std::string& hostname, db::Pool& pool, const std::optional<std::string>& fallback_owner) {
    try {
        for (const auto& row : db::inventory::list_manage_service_rows_for_hostnames(
                 pool, std::vector<std::string>{hostname})) {
            if (row.hostname.size() != hostname.size() ||
                core::ascii_lower(row.hostname) != core::ascii_lower(hostname))
                continue;
            if (!row.cert_fingerprint || row.cert_fingerprint->empty()) return std::nullopt;
            auto owner = manage_domain::replica::owner_for_certificate(
                pool, *row.cert_fingerprint, std::nullopt, fallback_owner);
            if (!owner) return std::nullopt;
            return std::make_pair(*row.cert_fingerprint, *owner);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace services::replica
