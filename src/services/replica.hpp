#pragma once
// Replicas: the other Veskos that hold a copy of a certificate in a live
// file and serve one of its names. Delivering a renewed certificate to one
// of them, priming the managed key on one that lacks it (and delivering
// once it acknowledges), and the periodic sweep that brings the lagging
// replicas of recent renewals up to date.
//
// Nothing here fails on the delivery road: every obstacle becomes a
// refusal text or a declined-delivery event that names the reason.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/id.hpp"
#include "db/certificates/lineage.hpp"
#include "manage_domain/replica.hpp"
#include "runtime/app_state.hpp"

namespace services::replica {

struct ReplicaDispatch {
    std::string vesko_name;
    std::optional<std::string> command_id;  // set exactly when dispatched
    std::optional<std::string> refusal;     // set exactly when not
};

// The certificate's wire names led by one the replica serves, as a
// deliver_cert without renewal id; audited and announced when dispatched.
// Without `renewal_id` the owner's newest deployment of it gives one.
ReplicaDispatch deliver_one(const AppState& state, const db::certificates::ReplicaServing& replica,
                            const std::string& fingerprint, const std::string& owner_agent_id,
                            const std::optional<core::RenewalId>& renewal_id,
                            const std::optional<std::string>& actor);

using manage_domain::replica::live_serving_of;
using manage_domain::replica::replica_lead_name;
std::vector<std::string> wire_domains_led_by(const std::vector<std::string>& wire_names,
                                             const std::string& lead);
std::string no_presented_name_refusal(const std::string& vesko_name);

// --- key priming ----------------------------------------------------------

struct PrimingRequest {
    std::string fleet_id;
    std::string hostname;
    std::string fingerprint;
    std::string vesko_name;
    std::string primary_domain;
    std::string owner_agent_id;
    std::string vesko_id;
    std::uint16_t port = 443;
};

// Sends the replica an adopt_key unless one for the domain already waits
// there (none then) and writes the priming record; the command id.
std::optional<std::string> prime_replica_key(const AppState& state, const PrimingRequest& request,
                                             const std::optional<std::string>& actor);

struct OrderedPriming {
    std::string hostname;
    std::string vesko_name;
    std::string fingerprint;
    std::optional<std::string> fleet_id;
    core::AgentId owner_agent_id;
};
std::optional<OrderedPriming> parse_ordered_priming(const std::string& detail);

// The warning event of a delivery a priming ordered and that will not happen.
void decline(const AppState& state, const OrderedPriming& record, const std::string& reason);
// For an adopt_key acknowledged as failed: declines a priming's delivery.
void report_failed_key_priming(const AppState& state, const std::string& command_id,
                               const std::string& failure);
// For an adopt_key acknowledged as completed: delivers a priming's
// certificate when the key is proven managed, else declines with why.
void deliver_after_key_adoption(const AppState& state, const core::AgentId& agent_id,
                                const core::CommandId& command_id);

// --- by hostname ------------------------------------------------------------

// The certificate the Manage row of the hostname shows and its owner;
// none on any miss or failure.
std::optional<std::pair<std::string, std::string>> certificate_and_owner_for_hostname(
    const std::string& hostname, db::Pool& pool, const std::optional<std::string>& fallback_owner);

// --- lineage convergence ------------------------------------------------------

struct ConvergeStats {
    std::uint64_t examined = 0;
    std::uint64_t dispatched = 0;
    std::uint64_t skipped = 0;
    std::uint64_t primed = 0;
    bool operator==(const ConvergeStats&) const = default;
};
// "ConvergeStats { examined: 1, dispatched: 1, skipped: 0, primed: 0 }".
std::string debug_text(const ConvergeStats& s);
inline std::ostream& operator<<(std::ostream& os, const ConvergeStats& s) {
    return os << debug_text(s);
}

// One sweep over the renewals of the last 14 days (at most 25): each
// lagging replica is primed or delivered to, within one-hour throttles.
ConvergeStats converge_certificate_lineages(const AppState& state);

// The wait before each convergence pass: 300 s, shorter only for the
// real-binary tests.
std::chrono::seconds convergence_period();

}  // namespace services::replica
