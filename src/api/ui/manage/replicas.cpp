#include "api/ui/manage/replicas.hpp"

#include "api/ui/log_target.hpp"
#include "core/logging.hpp"
#include "db/agents.hpp"

namespace api::ui::manage {

std::pair<std::vector<manage_domain::replica::ReplicaRef>, std::optional<std::string>>
certificate_replicas(db::Pool& pool, const std::optional<std::string>& fingerprint,
                     const std::optional<std::string>& vesko_id, core::TimePoint now,
                     const db::certificates::PredecessorIndex* predecessors) {
    if (!fingerprint) return {};
    try {
        auto gated = manage_domain::replica::replicas_for_certificate_gated(
            pool, *fingerprint, vesko_id, now, predecessors);
        std::optional<std::string> sentence;
        if (gated.state) sentence = std::move(gated.state->second);
        return {std::move(gated.replicas), std::move(sentence)};
    } catch (const std::exception& e) {
        logging::warn(kLogTarget, "api/ui manage: replica derivation failed; rendering no replicas",
                      {{"error", e.what()}, {"fingerprint", *fingerprint}});
        return {};
    }
}

ReplicaOverrides apply_replica_overrides(db::Pool& pool,
                                         std::vector<manage_domain::rows::CertRowDisplay>& groups,
                                         const std::unordered_set<std::string>& candidates,
                                         core::TimePoint now) {
    ReplicaOverrides out;
    // Read once for the whole pass, on the first group that asks; when it
    // cannot be read each group reads its own.
    std::optional<db::certificates::PredecessorIndex> predecessors;
    bool predecessors_tried = false;
    for (auto& g : groups) {
        auto& h = g.header;
        if (!h.cert_fingerprint || candidates.empty() ||
            !group_matches_candidate_names(g, candidates)) {
            out[h.fleet_id] = {};
            continue;
        }
        std::optional<std::string> vesko_id;
        if (h.vesko_name) {
            try {
                vesko_id = db::agents::agent_id_by_name(pool, *h.vesko_name);
            } catch (const std::exception&) {
                // The listing runs without the Vesko.
            }
        }
        if (!predecessors_tried) {
            predecessors_tried = true;
            try {
                predecessors = db::certificates::PredecessorIndex::load(pool);
            } catch (const std::exception&) {
                // Each group reads its own predecessor.
            }
        }
        auto entry = certificate_replicas(pool, h.cert_fingerprint, vesko_id, now,
                                          predecessors ? &*predecessors : nullptr);
        if (entry.second) h.filter_category = "action_needed";
        out[h.fleet_id] = std::move(entry);
    }
    return out;
}

}  // namespace api::ui::manage
