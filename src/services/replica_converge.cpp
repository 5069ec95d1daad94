// The lineage convergence sweep.
#include <chrono>
#include <unordered_set>

#include "runtime/config.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/certificates/certificate_lookups.hpp"
#include "db/fleet/commands.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/servings.hpp"
#include "db/base/store_support.hpp"
#include "manage_domain/replica.hpp"
#include "services/replica.hpp"

namespace services::replica {

namespace {

constexpr std::string_view kTarget = "services::replica";
constexpr std::int64_t kLoopPeriodSecs = 300;
namespace certs = db::certificates;

// One renewal the sweep may act on. The query lets through only rows with an issued serial, so
// that member is plain text, while hostname and serving id may be missing and are checked before
// use.
struct ConvergeCandidate {
    core::RenewalId id;
    std::optional<std::string> hostname, serving_id;
    std::string issued_serial;
};

// Newest first, so when two renewals lead to one certificate the sweep meets the later one first.
// Rows past the 25th are not seen in that pass, even when they are younger than 14 days.
std::vector<ConvergeCandidate> recent_convergeable(db::Pool& pool) {
    return core::with_context("recent_convergeable", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<ConvergeCandidate> out;
            for (const auto& row :
                 db::cached(tx,
                            "SELECT id::text, hostname, serving_id, issued_serial FROM renewals"
                            " WHERE issued_cert_pem IS NOT NULL AND issued_serial IS NOT NULL"
                            " AND status IN ('installed', 'action_needed', 'verified', 'closed')"
                            " AND started_at::timestamptz > now() - interval '14 days'"
                            " ORDER BY started_at::timestamptz DESC LIMIT 25"))
                out.push_back({core::RenewalId::stored(row[0].as<std::string>()),
                               db::store_support::nullable_text(row[1]),
                               db::store_support::nullable_text(row[2]), row[3].as<std::string>()});
            return out;
        });
    });
}

// Both sides go through canonical_serial, so two spellings of one number still meet. If several
// certificates match, the last discovered wins; no match or a null fingerprint gives none, and the
// sweep skips that renewal.
std::optional<std::string> identity_fingerprint_for_serial(db::Pool& pool,
                                                           const std::string& serial) {
    return core::with_context("identity_fingerprint_for_serial", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<std::string> {
            auto r = db::cached(tx,
                                "SELECT fingerprint_sha256 FROM certificates"
                                " WHERE canonical_serial(serial_der_hex) = canonical_serial($1)"
                                " OR canonical_serial(serial) = canonical_serial($1)"
                                " ORDER BY discovered_at DESC LIMIT 1",
                                serial);
            if (r.empty() || r[0][0].is_null()) return std::nullopt;
            return r[0][0].as<std::string>();
        });
    });
}

// The agent of the renewal's own serving is asked for first, then the agent found for its
// hostname. A failed lookup counts as a miss, so an error in the first still lets the second
// answer; none from both makes the sweep skip the renewal.
std::optional<std::string> owner_of(const AppState& state, const ConvergeCandidate& c) {
    if (c.serving_id) {
        try {
            if (auto s = db::servings::get_by_id(*state.pool, *c.serving_id)) return s->agent_id;
        } catch (const std::exception&) {
        }
    }
    if (!c.hostname || !state.find_agent_for_domain) return std::nullopt;
    try {
        if (auto agent = state.find_agent_for_domain(*c.hostname)) return agent;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// What the lagging replicas of one renewal have in common. The names come from the certificate's
// identity and feed the delivery throttle; the wire names choose each replica's lead name and stay
// empty when their lookup finds nothing.
struct Lineage {
    std::string fingerprint;
    std::string owner;
    std::string priming_hostname;
    std::vector<std::string> names;
    std::vector<std::string> wire_names;
};

// Takes one lagging replica to one of three ends: delivered to, primed, or left for a later pass.
// Each way out raises the matching counter in stats.
void converge_replica(const AppState& state, const Lineage& l, const ConvergeCandidate& c,
                      const certs::ReplicaServing& replica, ConvergeStats& stats) {
    auto& pool = *state.pool;
    try {
        // The throttle is read before anything is sent. With a pass every 300 s, a replica that
        // stays behind would otherwise get up to 12 deliveries an hour. When the read itself fails
        // the replica is skipped, since a recent delivery cannot be ruled out.
        if (db::commands::recent_replica_delivery_exists(
                pool, core::AgentId::stored(replica.agent_id), l.names)) {
            ++stats.skipped;
            return;
        }
    } catch (const std::exception& e) {
        logging::warn(kTarget, "converge: throttle read failed - skipping", {{"error", e.what()}});
        ++stats.skipped;
        return;
    }
    // The lead is a name and a port. Without one there is no domain to prime a key for, so the
    // replica goes straight to deliver_one, and a refusal from there is counted as skipped.
    const auto lead = replica_lead_name(pool, l.wire_names, replica, 443);
    bool deliver = !lead;
    if (lead) {
        try {
            deliver = db::commands::adopt_key_proved_managed_key(
                pool, core::AgentId::stored(replica.agent_id), lead->first);
        } catch (const std::exception& e) {
            // Unlike the two throttle reads, a failed proof read does not stop the work: the
            // delivery is tried without knowing whether the key is managed.
            logging::warn(kTarget, "converge: key proof read failed - delivering anyway",
                          {{"error", e.what()}});
            deliver = true;
        }
    }
    if (!deliver) {
        try {
            // Priming has a throttle of its own, by agent and lead name, because an adopt_key
            // already sent may still be unanswered. As above, a failed read means skip.
            if (db::commands::recent_adopt_key_exists(pool, core::AgentId::stored(replica.agent_id),
                                                      lead->first)) {
                ++stats.skipped;
                return;
            }
        } catch (const std::exception& e) {
            logging::warn(kTarget, "converge: priming throttle read failed - skipping",
                          {{"error", e.what()}});
            ++stats.skipped;
            return;
        }
        std::string fleet_id;
        try {
            // The fleet id is optional help: with no record, a record under another hostname, or a
            // failed read it stays empty and the priming goes ahead.
            if (auto rec = db::hostname_records::get_by_hostname(pool, l.priming_hostname);
                rec && rec->hostname == l.priming_hostname)
                fleet_id = rec->id;
        } catch (const std::exception&) {
        }
        // Filled by position, so the order must follow the members of PrimingRequest. The last
        // value is the lead's port and replaces the default of 443.
        const PrimingRequest request{fleet_id,           l.priming_hostname, l.fingerprint,
                                     replica.agent_name, lead->first,        l.owner,
                                     replica.agent_id,   lead->second};
        try {
            // No command id means an adopt_key for this domain already waits at the replica, so
            // nothing new was sent and it counts as skipped. The empty actor marks that no user
            // asked for this.
            if (auto command = prime_replica_key(state, request, std::nullopt)) {
                ++stats.primed;
                logging::info(
                    kTarget,
                    "converge: replica holds no managed key - primed it; the delivery follows its "
                    "ack",
                    {{"vesko", replica.agent_name},
                     {"fingerprint", l.fingerprint},
                     {"command_id", *command}});
            } else {
                ++stats.skipped;
            }
        } catch (const std::exception& e) {
            ++stats.skipped;
            logging::warn(kTarget, "converge: could not prime the replica's key",
                          {{"vesko", replica.agent_name}, {"error", e.what()}});
        }
        // A replica without a proven key gets no delivery in this pass, primed or not; after a
        // priming, deliver_after_key_adoption sends the certificate once the key is acknowledged.
        return;
    }
    const auto sent = deliver_one(state, replica, l.fingerprint, l.owner, c.id, std::nullopt);
    if (sent.refusal) {
        ++stats.skipped;
        logging::warn(
            kTarget, "converge: delivery refused",
            {{"vesko", sent.vesko_name}, {"fingerprint", l.fingerprint}, {"error", *sent.refusal}});
        return;
    }
    ++stats.dispatched;
    logging::info(
        kTarget, "converge: shipped the lineage's newest delivered certificate",
        {{"vesko", sent.vesko_name}, {"fingerprint", l.fingerprint}, {"renewal_id", c.id}});
}

}  // namespace

std::string debug_text(const ConvergeStats& s) {
    return "ConvergeStats { examined: " + std::to_string(s.examined) +
           ", dispatched: " + std::to_string(s.dispatched) +
           ", skipped: " + std::to_string(s.skipped) + ", primed: " + std::to_string(s.primed) +
           " }";
}

// The counters need not add up: examined counts renewals, while dispatched and primed count
// replicas. One renewal with three lagging replicas can give examined 1 and dispatched 3, and a
// renewal with nothing to do raises examined alone.
ConvergeStats converge_certificate_lineages(const AppState& state) {
    auto& pool = *state.pool;
    ConvergeStats stats;
    std::unordered_set<std::string> handled;
    for (const auto& c : recent_convergeable(pool)) {
        ++stats.examined;
        Lineage l;
        auto fp = identity_fingerprint_for_serial(pool, c.issued_serial);
        if (!fp) {
            ++stats.skipped;
            continue;
        }
        // The fingerprint is marked before the later checks, so an older renewal of the same
        // certificate is not tried even when the newer one is then skipped for want of an owner.
        if (!handled.insert(*fp).second) continue;
        l.fingerprint = *fp;
        const auto identity = certs::identity_for_fingerprint(pool, l.fingerprint);
        if (!identity) {
            ++stats.skipped;
            continue;
        }
        auto owner = owner_of(state, c);
        if (!owner) {
            ++stats.skipped;
            continue;
        }
        l.owner = *owner;
        l.names = identity->names;
        const auto current =
            certs::replica_servings(pool, identity->identity_key, l.owner, l.names);
        // Lagging is measured against the certificate that came before this one. Without a
        // predecessor no replica can be behind.
        const auto previous = certs::predecessor_identity(pool, identity->identity_key, l.names);
        if (!previous) continue;
        const auto holders =
            certs::replica_servings(pool, previous->identity_key, l.owner, previous->names);
        std::vector<certs::ReplicaServing> lagging;
        // A replica lags when it serves the predecessor and its agent does not serve the new
        // certificate. With agents A and B holding the old one and B also holding the new one,
        // only A remains.
        for (const auto& h : holders) {
            const bool has_new = std::any_of(current.begin(), current.end(), [&](const auto& n) {
                return n.agent_id == h.agent_id;
            });
            if (!has_new) lagging.push_back(h);
        }
        if (lagging.empty()) continue;
        const auto cohort =
            db::cert_deployments::renewal_cohort_for_fingerprint(pool, l.fingerprint);
        // The list may come back empty, in which case the loop below does nothing.
        lagging =
            manage_domain::replica::without_siblings(pool, l.names, std::move(lagging), cohort);
        if (auto wire = certs::identity_and_wire_domains_for_fingerprint(pool, l.fingerprint))
            l.wire_names = wire->wire_domains;
        // Falls back from the renewal's hostname to the certificate's first name, and to an empty
        // text when there is neither.
        l.priming_hostname = c.hostname ? *c.hostname : (l.names.empty() ? "" : l.names.front());
        for (const auto& replica : lagging) converge_replica(state, l, c, replica, stats);
    }
    return stats;
}

std::chrono::seconds convergence_period() {
    return config::test_shortened_period("KORVANE_TEST_CONVERGENCE_PERIOD_SECS",
                                         std::chrono::seconds(kLoopPeriodSecs));
}

}  // namespace services::replica
