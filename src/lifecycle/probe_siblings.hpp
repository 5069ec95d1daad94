#pragma once
// Re-probing the other endpoints that serve an anchor's certificate: the
// rest of its renewal group and, for a wildcard anchor, the single-label
// hosts under it last seen serving it; at most 10, probed one after
// another in the caller's thread (so call it where a probe may run).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app_state.hpp"
#include "db/renewals/renewal_group_index.hpp"

namespace probe {

inline constexpr std::size_t kSiblingCap = 10;

struct SiblingTarget {
    std::string hostname;
    std::int32_t port = 443;
    bool operator==(const SiblingTarget&) const = default;
};

struct SiblingProbeOutcome {
    std::string hostname;
    std::int32_t port = 443;
    std::optional<std::string> error;  // the probe error's text; none when refreshed
};

// Never fails: failed look-ups are logged and shrink the list.
std::vector<SiblingTarget> certificate_sibling_targets(db::Pool& pool, const std::string& anchor);
// The same, with the group from the caller's index.
std::vector<SiblingTarget> certificate_sibling_targets(db::Pool& pool,
                                                       db::certificates::GroupNames& groups,
                                                       const std::string& anchor);
// One outcome per target, in target order; a failed probe never stops the rest.
std::vector<SiblingProbeOutcome> probe_certificate_siblings(const AppState& state,
                                                            const std::string& anchor);
std::vector<SiblingProbeOutcome> probe_certificate_siblings(const AppState& state,
                                                            db::certificates::GroupNames& groups,
                                                            const std::string& anchor);

}  // namespace probe
