/*
 * Works out which agents besides the owner hold a certificate, or the one before it in its
 * lineage, in a live file, and how far behind each of them is. The gated entry points resolve the
 * identity, check holder and owner against the lineage, then list the agents on the current
 * certificate ahead of those on the predecessor. A lagging agent's state is read from its recent
 * deliver_cert commands, and the notes are folded into one action_needed text. A LineagePass, when
 * given, answers lineage questions in place of direct pool reads; commands and serving rows are
 * read from the pool either way.
 */
#include "manage_domain/replica.hpp"

#include <algorithm>
#include <set>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "db/certificates/cert_deployments.hpp"
#include "db/fleet/commands.hpp"
#include "db/base/store_support.hpp"
#include "renewal/verify.hpp"
#include "db/inventory/servings.hpp"

namespace manage_domain::replica {

namespace {

namespace ss = db::store_support;
namespace certs = db::certificates;

// A file counts as live when it has a path, the path is outside the backup archive and it has not
// been retired. The text is spliced into a larger query, which must give certificate_observations
// the alias o.
constexpr const char* kLiveFile =
    "o.cert_file_path IS NOT NULL AND strpos(o.cert_file_path, '/backups/archive/') = 0 "
    "AND o.cert_file_path_retired_at IS NULL";

// Spliced into the query below as an SQL expression, so the aliases that query declares must stay
// in step with the ones the expression uses.
constexpr const char* kDeploymentOwner = certs::kDeploymentOwnerSql;

// The query compares these names with lower(...) columns, so a name that kept an upper-case letter
// would match nothing.
std::vector<std::string> lowered(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(core::to_lower(n));
    return out;
}

// The false argument turns off exceptions in the JSON parser, so broken text comes back as a
// discarded value and leaves here as none. Valid JSON of another kind, such as a bare number,
// still passes; callers check for an object themselves.
std::optional<nlohmann::json> parse(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

bool any_name_matches(const nlohmann::json& domains, const std::vector<std::string>& names) {
    for (const auto& d : domains) {
        if (!d.is_string()) continue;
        const auto folded = core::ascii_lower(d.get<std::string>());
        for (const auto& n : names)
            if (core::ascii_lower(n) == folded) return true;
    }
    return false;
}

bool agent_owns_a_cohort_sibling(db::Pool& pool, const std::string& agent_id,
                                 const std::vector<std::string>& names, const std::string& cohort) {
    return core::with_context("agent_owns_a_cohort_sibling", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params1(
                    std::string(
                        "SELECT EXISTS (SELECT 1 FROM certificate_observations o "
                        "JOIN cert_identities i ON i.identity_key = o.identity_key "
                        "JOIN cert_deployments d ON d.deployed_fingerprint = i.fingerprint_sha256 "
                        "JOIN renewals r ON r.id = d.renewal_id "
                        "LEFT JOIN servings s ON s.id = r.serving_id "
                        "WHERE o.agent_id = $1::uuid AND ") +
                        kLiveFile + " AND " + kDeploymentOwner +
                        " = $1::uuid AND COALESCE(r.renewal_cohort_id, r.id) = $3::uuid "
                        "AND (lower(i.subject) = ANY($2::text[]) OR (i.sans IS NOT NULL AND "
                        "EXISTS (SELECT 1 FROM unnest($2::text[]) AS n(name) "
                        "WHERE strpos(lower(i.sans), '\"' || n.name || '\"') > 0))))",
                    agent_id, ss::text_array(lowered(names)), cohort)[0]
                .as<bool>();
        });
    });
}

// What a lagging replica shows: since is the time of the command that explains the state or,
// without one, of the last observation. A missing note means nothing is asked of the operator.
struct LaggingState {
    std::string since;
    std::optional<std::string> note;
    ReplicaStateKind state;
};

// Looks first for a key problem in the newest delivery aimed at this certificate, then for a
// delivery of the certificate itself. A targeted command that failed for another reason, or did
// not fail, falls through to the second search.
LaggingState derive_lagging_state(db::Pool& pool, const certs::ReplicaServing& row,
                                  const std::optional<std::string>& lead,
                                  const std::vector<std::string>& names,
                                  const std::string& fingerprint, core::TimePoint now) {
    // These come newest first, so each find_if below stops at the newest match. An older key
    // failure is therefore hidden once a later targeted delivery exists.
    auto commands = deliver_cert_commands_for_agent(pool, row.agent_id);
    // A command that has not completed has no end, so its creation time is used instead.
    auto end_time = [](const DeliverCertCommand& c) {
        return c.completed_at.value_or(c.created_at);
    };
    // The cause of a failure is recognised by a phrase inside the result text. Changing the
    // wording where that text is produced would silently turn off the key notes below.
    auto failed_with = [](const DeliverCertCommand& c, std::string_view text) {
        return c.status == "failed" && c.result && c.result->find(text) != std::string::npos;
    };
    auto target = std::find_if(commands.begin(), commands.end(), [&](const auto& c) {
        return payload_targets_certificate(c.payload, lead, names);
    });
    if (target != commands.end()) {
        if (failed_with(*target, "does not match on-disk key"))
            return {end_time(*target), key_differs_note(row.agent_name),
                    ReplicaStateKind::key_differs};
        // With no key on the agent, the advice depends on whether another delivery can help.
        // Without a lead name no adoption is tried and the operator is told to place the key by
        // hand. With one, a true answer from the adoption call gives the same manual note, and a
        // false one gives the note that Deliver again will prime the key.
        if (failed_with(*target, "privkey.pem not found")) {
            // Stays false when the call throws, so a database error changes the note rather than
            // ending the whole listing.
            bool proved = false;
            if (lead) {
                try {
                    proved = db::commands::adopt_key_proved_managed_key(
                        pool, core::AgentId::stored(row.agent_id), *lead);
                } catch (const std::exception&) {
                }
            }
            std::string note =
                !lead || proved ? manual_key_note(row.agent_name) : not_primed_note(row.agent_name);
            return {end_time(*target), std::move(note), ReplicaStateKind::behind};
        }
    }
    auto successor = std::find_if(commands.begin(), commands.end(), [&](const auto& c) {
        return payload_names_successor(c.payload, fingerprint, names);
    });
    // No delivery carries the certificate, so the last observation is the best date there is for
    // the lag.
    if (successor == commands.end())
        return {row.last_observed_at, lagging_note(lead, row.agent_name), ReplicaStateKind::behind};
    // An unfinished delivery is shown as under way for just under an hour: 3599 seconds after
    // creation it is still delivering, at 3600 the replica is behind. A creation time that cannot
    // be parsed also ends up as behind.
    if (successor->status == "pending" || successor->status == "delivered") {
        if (auto created = core::parse_rfc3339(successor->created_at);
            created && core::seconds_between(*created, now) <= 3599)
            return {successor->created_at, std::nullopt, ReplicaStateKind::delivering};
    }
    // Reached by a delivery that ended, whatever its result, and by one that stayed open too long.
    // Even a completed one leaves the replica behind here, because the caller listed it under the
    // previous certificate.
    return {end_time(*successor), lagging_note(lead, row.agent_name), ReplicaStateKind::behind};
}

}  // namespace

// Agent ids are compared without regard to case, since the two sides may come from sources that
// write a uuid differently. The first match is moved out of the temporary list, which is discarded
// on return.
std::optional<db::servings::Serving> live_serving_of(db::Pool& pool, const std::string& hostname,
                                                     const std::string& agent_id) {
    for (auto& s : db::servings::list_live_for_hostname(pool, hostname))
        if (core::ascii_lower(s.agent_id) == core::ascii_lower(agent_id)) return std::move(s);
    return std::nullopt;
}

// The order of wire_names decides: with names a, b and c, where the replica serves b and c, b is
// tried first and c is reached when b has no serving row.
std::optional<std::pair<std::string, std::uint16_t>> replica_lead_name(
    db::Pool& pool, const std::vector<std::string>& wire_names,
    const db::certificates::ReplicaServing& replica, std::uint16_t default_port) {
    for (const auto& name : wire_names) {
        // This comparison is case-sensitive, unlike the agent id comparison in live_serving_of, so
        // both lists must spell a hostname alike.
        if (std::find(replica.serving_hostnames.begin(), replica.serving_hostnames.end(), name) ==
            replica.serving_hostnames.end())
            continue;
        std::optional<db::servings::Serving> serving;
        try {
            serving = live_serving_of(pool, name, replica.agent_id);
        } catch (const std::exception&) {
            // A failed lookup is treated like a missing serving, and the next name gets its
            // chance.
            continue;
        }
        if (!serving) continue;
        // The range check must come before the cast, which would wrap a bad value: 70000 would
        // become 4464. Both 70000 and -1 give default_port, while 0 is kept.
        const auto port = serving->port >= 0 && serving->port <= 65535
                              ? static_cast<std::uint16_t>(serving->port)
                              : default_port;
        return std::make_pair(name, port);
    }
    return std::nullopt;
}

// The limit applies before the payload filter, so fewer than 50 entries may come back, and a
// replica delivery with 50 newer commands after it is no longer seen.
std::vector<DeliverCertCommand> deliver_cert_commands_for_agent(db::Pool& pool,
                                                                const std::string& agent_id) {
    std::vector<DeliverCertCommand> out;
    try {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            auto r = tx.exec_params(
                "SELECT status, created_at, completed_at, result, payload FROM commands "
                "WHERE agent_id = $1::uuid AND command = 'deliver_cert' "
                "ORDER BY created_at DESC LIMIT $2",
                agent_id, 50);
            for (const auto& row : r) {
                // The members are filled by position, so the column order of the SELECT must
                // follow the field order of DeliverCertCommand.
                DeliverCertCommand c{row[0].as<std::string>(), row[1].as<std::string>(),
                                     ss::nullable_text(row[2]), ss::nullable_text(row[3]),
                                     row[4].as<std::string>()};
                if (is_replica_payload(c.payload)) out.push_back(std::move(c));
            }
        });
    } catch (const std::exception& e) {
        // Any failure is rethrown as core::Error with the place named. derive_lagging_state does
        // not catch it, so an unreadable command list ends the replica listing instead of showing
        // a wrong state.
        throw core::Error(std::string("manage_domain::replica: deliver_cert commands: ") +
                          e.what());
    }
    return out;
}

// A delivery belongs to a renewal when renewal_id is a string. So {"renewal_id":"x"} gives false,
// while {"renewal_id":null}, {} and a JSON value that is no object give true. Text that does not
// parse gives false.
bool is_replica_payload(const std::string& payload) {
    auto j = parse(payload);
    if (!j) return false;
    if (!j->is_object()) return true;
    auto it = j->find("renewal_id");
    return it == j->end() || !it->is_string();
}

// Two ways to match: the first text entry of domains is the lead name, or any entry is one of the
// certificate's names. The lead is tested apart because it comes from the wire names, which need
// not all be in names.
bool payload_targets_certificate(const std::string& payload,
                                 const std::optional<std::string>& lead_name,
                                 const std::vector<std::string>& names) {
    auto j = parse(payload);
    if (!j || !j->is_object()) return false;
    auto it = j->find("domains");
    if (it == j->end() || !it->is_array()) return false;
    std::vector<std::string> entries;
    for (const auto& d : *it)
        if (d.is_string()) entries.push_back(d.get<std::string>());
    // entries skips values that are not strings, so front() is the first text entry: for [null,
    // "a.com"] it is a.com. The emptiness test must stay ahead of front().
    if (!entries.empty() && lead_name &&
        core::ascii_lower(entries.front()) == core::ascii_lower(*lead_name))
        return true;
    return any_name_matches(*it, names);
}

// Tells whether a delivery carries the certificate with this fingerprint. A readable cert_pem
// settles it alone: if its fingerprint differs, the answer is false even when the domains match.
bool payload_names_successor(const std::string& payload, const std::string& fingerprint,
                             const std::vector<std::string>& names) {
    auto j = parse(payload);
    if (!j) return false;
    if (j->is_object()) {
        if (auto pem = j->find("cert_pem"); pem != j->end() && pem->is_string())
            if (auto fp = fingerprint_from_cert_pem(pem->get<std::string>()))
                return *fp == fingerprint;
        // Without a usable certificate in the payload, a shared name is taken as evidence enough.
        auto it = j->find("domains");
        if (it != j->end() && it->is_array() && !it->empty() && !names.empty())
            return any_name_matches(*it, names);
    }
    return false;
}

std::string not_primed_note(const std::string& n) {
    return n + " has not adopted the key yet; Deliver again will prime it";
}
std::string manual_key_note(const std::string& n) {
    return n +
           " needs the private key placed in its own Vesko certificate directory by hand; "
           "Deliver again cannot do it";
}
std::string key_differs_note(const std::string& n) {
    return n + " holds a different key; re-copy it or remove the copy";
}
// Without a lead name there is nothing to address a delivery to, so the note asks for the key to
// be placed by hand.
std::string lagging_note(const std::optional<std::string>& lead, const std::string& n) {
    return lead ? n + " still serves the previous certificate" : manual_key_note(n);
}

// Two replicas with the notes "x" and "y" give "x; y", in list order. Replicas without a note add
// nothing, and with no notes at all the certificate needs no action.
std::optional<std::pair<std::string, std::string>> replica_certificate_state(
    const std::vector<ReplicaRef>& replicas) {
    std::string notes;
    for (const auto& r : replicas) {
        // Relies on the declaration order of ReplicaStateKind: states that call for action must
        // not be placed before behind.
        if (r.state < ReplicaStateKind::behind || !r.note) continue;
        if (!notes.empty()) notes += "; ";
        notes += *r.note;
    }
    if (notes.empty()) return std::nullopt;
    return std::make_pair(std::string("action_needed"), notes);
}

// A caller that already knows the identity passes it and saves a lookup. That lookup goes to the
// pool even when a pass is given. A fingerprint without a stored identity has no lineage to hold,
// so the answer is false.
bool holds_lineage(db::Pool& pool, const std::string& agent_id, const std::string& fingerprint,
                   const std::optional<certs::IdentityNames>& identity, certs::LineagePass* pass) {
    std::optional<certs::IdentityNames> id = identity;
    if (!id) {
        id = core::with_context("identity_for_fingerprint",
                                [&] { return certs::identity_for_fingerprint(pool, fingerprint); });
        if (!id) return false;
    }
    // The agent comes from a stored row: its uuid is canonical already.
    const auto agent = core::AgentId::stored(agent_id);
    if (pass) return pass->agent_holds_lineage(agent, id->identity_key, id->names);
    return certs::agent_holds_certificate_lineage_with_identity(pool, agent, id->identity_key,
                                                                id->names);
}

// The recorded deployment owner goes before the holder, and the live holder is the last resort.
std::optional<std::string> owner_for_certificate(
    db::Pool& pool, const std::string& fingerprint,
    const std::optional<certs::IdentityNames>& identity, const std::optional<std::string>& holder,
    certs::LineagePass* pass) {
    auto owner =
        pass ? pass->deployment_owner(fingerprint) : certs::deployment_owner(pool, fingerprint);
    // An owner that no longer holds the lineage gives none, with no fallback to the holder:
    // another agent's copy does not make it the producer.
    if (owner) {
        if (holds_lineage(pool, *owner, fingerprint, identity, pass)) return owner;
        return std::nullopt;
    }
    // The holder is returned unchecked. The gated path has tested it against the lineage
    // beforehand; other callers get it back as given.
    if (holder) return holder;
    return pass ? pass->live_holder(fingerprint) : certs::live_holder(pool, fingerprint);
}

// A candidate goes when it recently renewed its own copy or owns a renewal in the same cohort.
// Without a cohort the second test is skipped. Those that remain keep their order.
std::vector<certs::ReplicaServing> without_siblings(db::Pool& pool,
                                                    const std::vector<std::string>& names,
                                                    std::vector<certs::ReplicaServing> candidates,
                                                    const std::optional<std::string>& cohort,
                                                    certs::LineagePass* pass) {
    std::vector<certs::ReplicaServing> out;
    for (auto& c : candidates) {
        if (pass ? pass->renewed_own_copy_recently(c.agent_id, names)
                 : certs::renewed_own_copy_recently(pool, c.agent_id, names))
            continue;
        if (cohort && agent_owns_a_cohort_sibling(pool, c.agent_id, names, *cohort)) continue;
        out.push_back(std::move(c));
    }
    return out;
}

// Lists the agents other than the owner, one entry each. Agents on the current certificate need no
// further lookup, while each lagging one costs serving and command reads.
std::vector<ReplicaRef> replicas_for_certificate_with_identity(
    db::Pool& pool, const std::string& fingerprint, const certs::IdentityNames& identity,
    const std::vector<std::string>& wire_domains, const std::optional<std::string>& owner,
    core::TimePoint now, certs::LineagePass* pass) {
    // The exclude argument is a plain string, so the nil UUID fills it when there is no owner.
    const std::string exclude = owner.value_or("00000000-0000-0000-0000-000000000000");
    auto servings = [&](const std::string& key, const std::vector<std::string>& names) {
        return pass ? pass->replica_servings(key, exclude, names)
                    : certs::replica_servings(pool, key, exclude, names);
    };
    auto holders = servings(identity.identity_key, identity.names);
    std::vector<certs::ReplicaServing> lagging;
    auto pred = pass ? pass->predecessor(identity.identity_key, identity.names)
                     : certs::predecessor_identity(pool, identity.identity_key, identity.names);
    if (pred) lagging = servings(pred->identity_key, pred->names);
    // Leaving here saves the cohort read and the sibling checks for a certificate without
    // replicas.
    if (holders.empty() && lagging.empty()) return {};
    auto cohort = pass ? pass->renewal_cohort(fingerprint)
                       : db::cert_deployments::renewal_cohort_for_fingerprint(pool, fingerprint);
    // Both lists are checked against the names of the current certificate, not those of the
    // predecessor.
    holders = without_siblings(pool, identity.names, std::move(holders), cohort, pass);
    lagging = without_siblings(pool, identity.names, std::move(lagging), cohort, pass);

    std::vector<ReplicaRef> out;
    // Shared by both loops, and holders go first: an agent with the new certificate in one file
    // and the old one in another is listed once, as current. Further files of the same agent are
    // dropped too.
    std::set<std::string> seen;
    for (const auto& h : holders) {
        if (!seen.insert(h.agent_id).second) continue;
        out.push_back({core::ascii_lower(h.agent_id), h.agent_name, h.cert_file_path,
                       ReplicaStateKind::current, h.last_observed_at, std::nullopt, std::nullopt});
    }
    for (const auto& l : lagging) {
        if (!seen.insert(l.agent_id).second) continue;
        std::optional<std::string> lead;
        // The port found is not used here, so 443 merely fills the argument.
        if (auto found = replica_lead_name(pool, wire_domains, l, 443))
            lead = std::move(found->first);
        auto st = derive_lagging_state(pool, l, lead, identity.names, fingerprint, now);
        out.push_back({core::ascii_lower(l.agent_id), l.agent_name, l.cert_file_path, st.state,
                       st.since, st.note, lead});
    }
    return out;
}

// Empty when the given holder is outside the lineage or no owner can be settled, so an empty
// answer does not prove that no other agent has a copy.
GatedReplicas replicas_for_certificate_gated_with_identity(
    db::Pool& pool, const std::string& fingerprint, const certs::IdentityWireDomains& identity,
    const std::optional<std::string>& holder, core::TimePoint now, certs::LineagePass* pass) {
    const certs::IdentityNames names{identity.identity_key, identity.names};
    if (holder && !holds_lineage(pool, *holder, fingerprint, names, pass)) return {};
    auto owner = owner_for_certificate(pool, fingerprint, names, holder, pass);
    if (!owner) return {};
    GatedReplicas out;
    out.replicas = replicas_for_certificate_with_identity(pool, fingerprint, names,
                                                          identity.wire_domains, owner, now, pass);
    out.state = replica_certificate_state(out.replicas);
    return out;
}

// Finds the identity and its wire domains, then hands over to the variant above. An unknown
// fingerprint gives an empty answer, not an error.
GatedReplicas replicas_for_certificate_gated(db::Pool& pool, const std::string& fingerprint,
                                             const std::optional<std::string>& holder,
                                             core::TimePoint now, certs::LineagePass* pass) {
    auto identity = pass ? pass->identity(fingerprint)
                         : certs::identity_and_wire_domains_for_fingerprint(pool, fingerprint);
    if (!identity) return {};
    return replicas_for_certificate_gated_with_identity(pool, fingerprint, *identity, holder, now,
                                                        pass);
}

// Turns the exception from the verify helper into none, so payload_names_successor can go on to
// the domains when the PEM text is unreadable.
std::optional<std::string> fingerprint_from_cert_pem(const std::string& pem) {
    try {
        return lifecycle::verify::fingerprint_from_cert_pem(pem);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Works without a pass and does not test agent_id against the lineage first, so when there is no
// recorded owner the given agent is the answer. A missing identity is passed on as none.
std::optional<std::string> producing_vesko_for_certificate(
    db::Pool& pool, const std::string& fingerprint, const std::optional<std::string>& agent_id) {
    std::optional<db::certificates::IdentityNames> identity;
    if (auto found = db::certificates::identity_and_wire_domains_for_fingerprint(pool, fingerprint))
        identity = db::certificates::IdentityNames{std::move(found->identity_key),
                                                   std::move(found->names)};
    return owner_for_certificate(pool, fingerprint, identity, agent_id);
}

}  // namespace manage_domain::replica
