/*
 * Works out, for each group of the list, the copies of its certificate on other Veskos and a
 * sentence when their state should override the group's own. Groups are first sorted into those
 * not asked about, those answered from the cache and those to be read. What the last kind needs is
 * then fetched in bulk, and a final loop fills one entry per group in list order. A caller can
 * instead pass `unread` to get only what the cache answers, plus the positions still to be read.
 * An entry with a sentence also changes the group's header in place, so the headers must not be
 * turned into rows before this has run.
 */
#include "api/ui/manage/replicas.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/logging.hpp"
#include "db/fleet/agents.hpp"
#include "runtime/api_ui_log_target.hpp"

namespace api::ui::manage {

std::pair<std::vector<manage_domain::replica::ReplicaRef>, std::optional<std::string>>
certificate_replicas(db::Pool& pool, const std::optional<std::string>& fingerprint,
                     const std::optional<std::string>& vesko_id, core::TimePoint now,
                     db::certificates::LineagePass* pass) {
    // No fingerprint means no certificate to look up: an empty list and no sentence, without a
    // read or a log line.
    if (!fingerprint) return {};
    try {
        auto gated = manage_domain::replica::replicas_for_certificate_gated(pool, *fingerprint,
                                                                            vesko_id, now, pass);
        std::optional<std::string> sentence;
        // Only the text of the state pair is kept; its presence alone later marks the group as
        // action needed.
        if (gated.state) sentence = std::move(gated.state->second);
        return {std::move(gated.replicas), std::move(sentence)};
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "api/ui manage: replica derivation failed; rendering no replicas",
                      {{"error", e.what()}, {"fingerprint", *fingerprint}});
        return {};
    }
}

// The newline keeps the two parts apart, and an absent name differs from an empty one: "ab" with
// no Vesko gives "ab", with an empty name "ab\n".
std::string replica_key(const std::string& fingerprint, const std::optional<std::string>& vesko) {
    return fingerprint + (vesko ? "\n" + *vesko : std::string());
}

ReplicaOverrides apply_replica_overrides(db::Pool& pool,
                                         std::vector<manage_domain::rows::CertRowDisplay>& groups,
                                         const std::unordered_set<std::string>& candidates,
                                         core::TimePoint now, const ReplicaCache* known,
                                         ReplicaCache* read, db::certificates::LineagePass* shared,
                                         std::vector<std::size_t>* unread) {
    ReplicaOverrides out;
    std::optional<db::certificates::LineagePass> own;
    // The cache-only path returns before a LineagePass is made or the pool is touched.
    if (unread) {
        for (std::size_t i = 0; i < groups.size(); ++i) {
            auto& h = groups[i].header;
            const bool asks = h.cert_fingerprint && !candidates.empty() &&
                              group_matches_candidate_names(groups[i], candidates);
            if (!asks) {
                out[h.fleet_id] = {};
                continue;
            }
            // The default iterator only fills the type when there is no cache; the next test
            // checks `known` first, so it is never compared.
            const auto hit = known ? known->find(replica_key(*h.cert_fingerprint, h.vesko_name))
                                   : ReplicaCache::const_iterator{};
            if (!known || hit == known->end()) {
                // No entry is written for this group, which is how the caller can tell it from one
                // that has no replicas.
                unread->push_back(i);
                continue;
            }
            if (hit->second.second) h.filter_category = "action_needed";
            out[h.fleet_id] = hit->second;
        }
        return out;
    }
    // Uses the caller's pass when there is one; otherwise `own` holds a new one that lives until
    // the function returns.
    auto& pass = shared ? *shared : own.emplace(pool);
    std::vector<bool> asks(groups.size());
    // Points at entries inside `known`, so a hit is not copied until the last loop; null means the
    // group must be read or was not asked about.
    std::vector<const ReplicaEntry*> cached(groups.size(), nullptr);
    std::vector<std::string> fingerprints;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        asks[i] = g.header.cert_fingerprint && !candidates.empty() &&
                  group_matches_candidate_names(g, candidates);
        if (!asks[i]) continue;
        if (known) {
            auto hit = known->find(replica_key(*g.header.cert_fingerprint, g.header.vesko_name));
            if (hit != known->end()) cached[i] = &hit->second;
        }
        if (!cached[i]) fingerprints.push_back(*g.header.cert_fingerprint);
    }
    // One read of each kind for all the groups asked about, not a few per group.
    pass.prefetch(fingerprints);
    // An entry holding nullopt means the name was looked up and has no agent; a name missing from
    // the map has not been resolved yet.
    std::unordered_map<std::string, std::optional<std::string>> agent_ids;  // by Vesko name
    {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < groups.size(); ++i)
            if (asks[i] && !cached[i] && groups[i].header.vesko_name)
                names.push_back(*groups[i].header.vesko_name);
        // Sorted so that unique, which only drops neighbours, removes every repeat: several groups
        // often share one Vesko.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        // A failed read leaves each name to be looked up on its own.
        try {
            // A single name gains nothing from a bulk read and is looked up in the last loop.
            if (names.size() > 1) {
                auto found = db::agents::agent_ids_by_names(pool, names);
                std::vector<std::string> ids;
                for (const auto& n : names) {
                    auto it = found.find(n);
                    if (it == found.end()) {
                        // Recorded as absent so that the last loop does not query again for a name
                        // already known to have no agent.
                        agent_ids.emplace(n, std::nullopt);
                        continue;
                    }
                    agent_ids.emplace(n, it->second.str());
                    ids.push_back(it->second.str());
                }
                pass.prefetch_holdings(ids);
            }
        } catch (const std::exception&) {
            // Also reached when the names were found but the holdings read failed; the map is
            // emptied all the same, and each name is then looked up singly.
            agent_ids.clear();
        }
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        auto& g = groups[i];
        auto& h = g.header;
        if (!asks[i]) {
            out[h.fleet_id] = {};
            continue;
        }
        if (cached[i]) {
            if (cached[i]->second) h.filter_category = "action_needed";
            out[h.fleet_id] = *cached[i];
            continue;
        }
        std::optional<std::string> vesko_id;
        if (h.vesko_name) {
            if (auto known = agent_ids.find(*h.vesko_name); known != agent_ids.end()) {
                vesko_id = known->second;
            } else {
                try {
                    vesko_id = db::agents::agent_id_by_name(pool, *h.vesko_name);
                    // Kept for later groups with the same Vesko, even when no agent was found. A
                    // lookup that throws is not kept, so the next such group tries again.
                    agent_ids.emplace(*h.vesko_name, vesko_id);
                } catch (const std::exception&) {
                    // The listing runs without the Vesko.
                }
            }
        }
        // Catches its own failures and returns an empty entry, so one bad certificate does not
        // stop the groups after it.
        auto entry = certificate_replicas(pool, h.cert_fingerprint, vesko_id, now, &pass);
        if (entry.second) h.filter_category = "action_needed";
        // Copies the entry, so it has to come before the move into `out`. An entry already under
        // that key is left as it is.
        if (read) read->emplace(replica_key(*h.cert_fingerprint, h.vesko_name), entry);
        out[h.fleet_id] = std::move(entry);
    }
    return out;
}

}  // namespace api::ui::manage
