/*
 * Finds the other endpoints that share an anchor's certificate and probes them one by one. Names
 * come from the renewal group and, for a wildcard anchor, from a lineage lookup; each is then
 * resolved through its host name record to a host and port. The probing functions walk that target
 * list and turn each result into an outcome. The overloads without a GroupNames build one for the
 * single call, while the others let a caller reuse its index over several anchors.
 */
#include "lifecycle/probe_siblings.hpp"

#include "services/probe/probe.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/renewals/renewal_group_index.hpp"

namespace probe {

namespace {

constexpr std::string_view kTarget = "probe_siblings";

// Host names are compared without regard to ASCII case, both for removing duplicates and for
// recognising the anchor itself.
bool same_name(const std::string& a, const std::string& b) {
    return core::ascii_lower(a) == core::ascii_lower(b);
}

}  // namespace

std::vector<SiblingTarget> certificate_sibling_targets(db::Pool& pool, const std::string& anchor) {
    db::certificates::GroupNames groups(pool);
    return certificate_sibling_targets(pool, groups, anchor);
}

std::vector<SiblingTarget> certificate_sibling_targets(db::Pool& pool,
                                                       db::certificates::GroupNames& groups,
                                                       const std::string& anchor) {
    std::vector<std::string> names;
    try {
        names = groups.group_for(anchor);
    } catch (const std::exception& e) {
        // Without the group the list is empty, and the wildcard lookup below is skipped as well.
        logging::warn(kTarget,
                      "sibling probe: could not resolve the certificate group; probing the anchor "
                      "only",
                      {{"anchor", anchor}, {"error", e.what()}});
        return {};
    }
    if (anchor.size() >= 2 && anchor.compare(0, 2, "*.") == 0) {
        // Dropping "*." and putting the dot back turns "*.Shop.example" into ".shop.example"
        // before escaping. The leading dot keeps a host such as "myshop.example" from matching on
        // its ending alone.
        const auto pattern = db::certificates::like_escape("." + core::to_lower(anchor.substr(2)));
        try {
            for (auto& host :
                 db::certificates::hosts_serving_wildcard_lineage(pool, pattern, anchor)) {
                bool known = false;
                // Compares with the group's names and with the hosts added earlier in this loop,
                // so a host found both ways is probed once.
                for (const auto& n : names) known = known || same_name(n, host);
                if (!known) names.push_back(std::move(host));
            }
        } catch (const std::exception& e) {
            // The names from the group are kept; only the wildcard's extra hosts are lost.
            logging::warn(kTarget, "sibling probe: wildcard lineage lookup failed",
                          {{"anchor", anchor}, {"error", e.what()}});
        }
    }
    std::vector<SiblingTarget> targets;
    std::size_t truncated = 0;
    for (const auto& name : names) {
        // Skipped before the cap is tested, so the anchor neither takes a slot nor counts as
        // truncated.
        if (same_name(name, anchor)) continue;
        // The cap counts resolved targets, not names: a name without a record uses no slot. Once
        // it is reached, the remaining names are counted without a lookup, so 14 resolvable
        // siblings give 10 targets and 4 truncated.
        if (targets.size() >= kSiblingCap) {
            ++truncated;
            continue;
        }
        // Caught per name, so a failed lookup drops that name and the loop goes on. The port comes
        // from the inventory row, not from the group.
        try {
            auto record = db::hostname_records::get_by_hostname(pool, name);
            if (!record) continue;
            auto row = db::inventory::fleet_asset_row_from_hostname_record(pool, *record);
            targets.push_back({row.hostname, row.port});
        } catch (const std::exception&) {
        }
    }
    if (truncated > 0)
        logging::warn(kTarget,
                      "sibling fan-out truncated at the cap - likely a wildcard certificate; the "
                      "untruncated siblings will still be refreshed by the ordinary probe sweep",
                      {{"anchor", anchor},
                       {"included", targets.size()},
                       {"truncated", truncated},
                       {"cap", kSiblingCap}});
    return targets;
}

std::vector<SiblingProbeOutcome> probe_certificate_siblings(const AppState& state,
                                                            const std::string& anchor) {
    db::certificates::GroupNames groups(*state.pool);
    return probe_certificate_siblings(state, groups, anchor);
}

std::vector<SiblingProbeOutcome> probe_certificate_siblings(const AppState& state,
                                                            db::certificates::GroupNames& groups,
                                                            const std::string& anchor) {
    std::vector<SiblingProbeOutcome> outcomes;
    for (const auto& t : certificate_sibling_targets(*state.pool, groups, anchor)) {
        // The error starts as none and is set only in the catch, so an outcome without one means
        // probe_target returned normally.
        SiblingProbeOutcome o{t.hostname, t.port, std::nullopt};
        try {
            probe_target(state, t.hostname, t.port);
        } catch (const std::exception& e) {
            o.error = e.what();
            logging::warn(kTarget, "sibling probe failed",
                          {{"hostname", t.hostname}, {"anchor", anchor}, {"error", e.what()}});
        }
        outcomes.push_back(std::move(o));
    }
    return outcomes;
}

}  // namespace probe
