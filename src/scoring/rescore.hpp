#pragma once
// Re-scoring stored scans whose findings predate the current rule set, so
// that every stored score comes from the same checks. Runs once at start-up,
// before the activity feed opens; blocks on the database.
#include <cstdint>

#include "db/pool.hpp"

namespace scoring {

inline constexpr int kFindingsVersion = 4;

// Scans with findings and certificate information and a findings version
// missing or below the current one get the checks their list lacks, a new
// score, tier and version (never a new verification code), and the asset
// whose last probe each was takes the new score. A stored list that cannot
// be read is left as it is rather than replaced by the Ostrel's checks
// alone. Returns the number of scans re-scored.
std::uint64_t rescore_stored_scans(db::Pool& pool);

}  // namespace scoring
