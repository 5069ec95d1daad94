#pragma once
// Covered endpoint adoption: once a renewed certificate is proven served,
// the unmanaged members of its certificate group that have been seen
// serving are taken under management with the anchor's renewal profile.
#include <cstddef>
#include <string>

#include "runtime/app_state.hpp"
#include "db/base/pool.hpp"
#include "db/renewals/renewal_group_index.hpp"

namespace lifecycle::verify {

// Never fails and reports nothing; obstacles end it quietly or are logged
// per member. `groups` answers the group questions of the caller's whole
// piece of work.
void adopt_covered_endpoints(db::Pool& pool, db::certificates::GroupNames& groups,
                             const std::string& anchor);
void adopt_covered_endpoints(db::Pool& pool, const std::string& anchor);

// The adoption for each hostname of a renewal settled in the last day, over
// one group index; returns the number of hostnames examined.
std::size_t reconcile_covered_adoptions(AppState& state);

}  // namespace lifecycle::verify
