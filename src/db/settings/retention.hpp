#pragma once
// The retention sweep: at most once per 24 hours, delete what is both beyond
// its keep count and older than the age cap (scans per endpoint and vantage,
// activity events, acceptance-policy versions) and age out unregistered
// backup files. Every deletion is one set-based statement.
#include <cstdint>
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace db::retention {

inline constexpr std::int32_t kSweepIntervalHours = 24;
inline constexpr std::int64_t kActivityKeep = 1000;
inline constexpr std::int64_t kPoliciesKeep = 200;
// The longest age cap, in days: a hundred years. A larger one would put the
// sweep's cut-off outside what the database's times hold.
inline constexpr std::int32_t kMaxAgeDaysMax = 36500;

struct RetentionSweepSummary {
    std::uint64_t scans_deleted = 0;
    std::uint64_t activity_deleted = 0;
    std::uint64_t acceptance_policies_deleted = 0;
};

// Absent when the last sweep is less than 24 hours old (by the database
// clock). An age cap stored above kMaxAgeDaysMax (by an earlier build or a
// restored dump) sweeps as kMaxAgeDaysMax.
std::optional<RetentionSweepSummary> sweep_if_due(Pool& pool);

// Each uses the keep count and the age cap raised to at least 1, the age cap
// lowered to at most kMaxAgeDaysMax.
std::uint64_t prune_scans(Pool& pool, std::int64_t keep, std::int32_t max_age_days);
std::uint64_t prune_activity(Pool& pool, std::int64_t keep, std::int32_t max_age_days);
std::uint64_t prune_acceptance_policies(Pool& pool, std::int64_t keep, std::int32_t max_age_days);

struct RetentionConfig {
    std::int32_t scans_keep_per_vantage = 0;
    std::int32_t scans_max_age_days = 0;
    std::optional<std::string> last_sweep_at;
};
// Row 1; a missing row fails too. Contexts "load retention_config
// singleton" (the limits), "read retention sweep timestamp".
RetentionConfig get_config(Pool& pool);

// Context "update retention_config singleton".
void update_config(Pool& pool, std::int32_t scans_keep_per_vantage, std::int32_t max_age_days);

}  // namespace db::retention
