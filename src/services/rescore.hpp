#pragma once
// Re-scoring of stored scans whose findings predate the current rule set:
// the stored certificate and ciphers are enriched again, as at intake, and
// the scan's findings, score, tier and version, and the last probe score of
// the asset it was the last probe of, are written back. No verification
// code is made or changed.
//
// Runs once at start-up on a thread of its own, off the listeners' path;
// each batch is one transaction, so a stop part-way keeps what was done.
#include <cstddef>

#include "db/base/pool.hpp"

namespace services::rescore {

// The rule set the intake and the probe enrich with.
inline constexpr int kFindingsVersion = 4;

// Re-scores every stored scan with findings and certificate information and
// a findings version below kFindingsVersion (or none), `batch` rows at a
// time; returns how many were rewritten. A scan whose stored findings do not
// all read is left as it is (logged), so nothing stored is lost.
std::size_t rescore_stored_scans(db::Pool& pool, std::size_t batch = 500);

}  // namespace services::rescore
