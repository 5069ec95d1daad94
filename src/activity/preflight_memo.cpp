/*
 * Between begin_sweep and end_sweep, record() notes which fleet ids were refused, and end_sweep
 * then drops the alarm history of all others.
 */
#include "activity/preflight_memo.hpp"

#include <utility>

namespace lifecycle {

bool PreflightAlarmMemo::record(const std::string& fleet_id, Canonical set) {
    seen_.insert(fleet_id);
    // Insertion reports false for a set already stored.
    return alarmed_[fleet_id].insert(std::move(set)).second;
}

void PreflightAlarmMemo::begin_sweep() {
    seen_.clear();
}

std::uint64_t PreflightAlarmMemo::end_sweep() {
    const auto before = alarmed_.size();
    auto seen = std::move(seen_);
    seen_.clear();
    std::erase_if(alarmed_, [&](const auto& entry) { return !seen.contains(entry.first); });
    return before - alarmed_.size();
}

}  // namespace lifecycle
