#pragma once
// Replicas of a certificate: the other active Veskos that hold it (or an
// older certificate of its lineage) in a live file and serve one of its
// names, each with a state; and who owns the certificate.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/fields.hpp"
#include "dto/replica_ref.hpp"
#include "core/time.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/certificates/lineage.hpp"
#include "db/base/pool.hpp"
#include "db/inventory/servings.hpp"

namespace manage_domain::replica {

struct DeliverCertCommand {
    std::string status;
    std::string created_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> result;
    std::string payload;
};

// The agent's replica deliveries (deliver_cert without a text renewal_id),
// newest first, from its newest 50 deliver_cert commands.
std::vector<DeliverCertCommand> deliver_cert_commands_for_agent(db::Pool& pool,
                                                                const std::string& agent_id);
// The replica's live serving of `hostname` on its own agent, if any.
std::optional<db::servings::Serving> live_serving_of(db::Pool& pool, const std::string& hostname,
                                                     const std::string& agent_id);

// The first wire name the replica reports serving and has a serving row
// for on its own agent, with that serving's port (`default_port` when the
// stored port is out of range).
std::optional<std::pair<std::string, std::uint16_t>> replica_lead_name(
    db::Pool& pool, const std::vector<std::string>& wire_names,
    const db::certificates::ReplicaServing& replica, std::uint16_t default_port);

bool is_replica_payload(const std::string& payload);
bool payload_targets_certificate(const std::string& payload,
                                 const std::optional<std::string>& lead_name,
                                 const std::vector<std::string>& names);
bool payload_names_successor(const std::string& payload, const std::string& fingerprint,
                             const std::vector<std::string>& names);

std::string not_primed_note(const std::string& vesko_name);
std::string manual_key_note(const std::string& vesko_name);
std::string key_differs_note(const std::string& vesko_name);
std::string lagging_note(const std::optional<std::string>& lead_name,
                         const std::string& vesko_name);

// "action_needed" with the lagging replicas' notes joined by "; ", or none.
std::optional<std::pair<std::string, std::string>> replica_certificate_state(
    const std::vector<ReplicaRef>& replicas);

struct GatedReplicas {
    std::vector<ReplicaRef> replicas;
    std::optional<std::pair<std::string, std::string>> state;  // (category, notes)
};

// The one way to a certificate's replicas: resolves the identity, applies
// the lineage and owner gates, lists and folds. The empty answer means no
// replicas or that the question does not apply.
// A pass over many certificates passes one `pass`, which shares the lineage
// reads between them; without it each question reads afresh.
GatedReplicas replicas_for_certificate_gated(db::Pool& pool, const std::string& fingerprint,
                                             const std::optional<std::string>& holder,
                                             core::TimePoint now,
                                             db::certificates::LineagePass* pass = nullptr);
GatedReplicas replicas_for_certificate_gated_with_identity(
    db::Pool& pool, const std::string& fingerprint,
    const db::certificates::IdentityWireDomains& identity, const std::optional<std::string>& holder,
    core::TimePoint now, db::certificates::LineagePass* pass = nullptr);

std::vector<ReplicaRef> replicas_for_certificate_with_identity(
    db::Pool& pool, const std::string& fingerprint, const db::certificates::IdentityNames& identity,
    const std::vector<std::string>& wire_domains, const std::optional<std::string>& owner,
    core::TimePoint now, db::certificates::LineagePass* pass = nullptr);

// The Vesko whose renewals produce the certificate.
std::optional<std::string> owner_for_certificate(
    db::Pool& pool, const std::string& fingerprint,
    const std::optional<db::certificates::IdentityNames>& identity,
    const std::optional<std::string>& holder, db::certificates::LineagePass* pass = nullptr);
// The owner of the certificate the fingerprint names, judged from its
// stored identity (none when there is none) and the endpoint's Vesko.
std::optional<std::string> producing_vesko_for_certificate(
    db::Pool& pool, const std::string& fingerprint, const std::optional<std::string>& agent_id);
bool holds_lineage(db::Pool& pool, const std::string& agent_id, const std::string& fingerprint,
                   const std::optional<db::certificates::IdentityNames>& identity,
                   db::certificates::LineagePass* pass = nullptr);
// Drops the candidates that renew their own copy of the names.
std::vector<db::certificates::ReplicaServing> without_siblings(
    db::Pool& pool, const std::vector<std::string>& names,
    std::vector<db::certificates::ReplicaServing> candidates,
    const std::optional<std::string>& cohort, db::certificates::LineagePass* pass = nullptr);

// "sha256:" and the lower-case hex of the certificate's DER; none when the
// text holds no certificate.
std::optional<std::string> fingerprint_from_cert_pem(const std::string& pem);

}  // namespace manage_domain::replica
