/*
 * Counts the scans an agent has stored in its current interval and decides how many more a report
 * may add. take_all, take and give_back each lock mu_, fetch the agent's window and change its
 * count, so a check and its booking are one step. A writer books first, writes its rows, then
 * either hands the share back or, when the share says first_cut, reports the cut through warn_cut,
 * which reads just the limits and takes no lock.
 */
#include "services/intake/scan_budget.hpp"

#include <algorithm>

#include "core/logging.hpp"

namespace agent {

// Call with mu_ held, and use the returned reference only under that same lock.
ScanBudget::Window& ScanBudget::window(const std::string& agent_id,
                                       std::chrono::system_clock::time_point now) {
    // Windows of agents that stopped reporting go when any window turns.
    auto [it, fresh] = windows_.try_emplace(agent_id, Window{now});
    Window& w = it->second;
    if (!fresh && now - w.start >= limits_.interval) {
        // The sweep spares agent_id because w refers to that entry; erasing other nodes of an
        // unordered_map leaves w valid.
        std::erase_if(windows_, [&](const auto& e) {
            return e.first != agent_id && now - e.second.start >= limits_.interval;
        });
        w = Window{now};
    }
    return w;
}

bool ScanBudget::take_all(const std::string& agent_id, std::size_t scans,
                          std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    Window& w = window(agent_id, now);
    const std::size_t left = limits_.per_agent - std::min(w.stored, limits_.per_agent);
    // Nothing is booked on refusal, so the caller can go on to take() with the full count.
    if (scans > std::min(limits_.per_report, left)) return false;
    w.stored += scans;
    return true;
}

ScanBudget::Share ScanBudget::take(const std::string& agent_id, std::size_t scans,
                                   std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    Window& w = window(agent_id, now);
    const std::size_t left = limits_.per_agent - std::min(w.stored, limits_.per_agent);
    Share share;
    // With the default limits and 9500 stored, a report of 3000 gets 500 and sets warned. The next
    // one gets 0 and sets warned_nothing.
    share.allowed = std::min({scans, limits_.per_report, left});
    w.stored += share.allowed;
    if (share.allowed < scans && !w.warned) {
        w.warned = true;
        share.first_cut = true;
    }
    // A report that stores nothing is told too, once: else its scans would
    // go without a line after a cut one was told.
    if (share.allowed == 0 && scans > 0 && !w.warned_nothing) {
        w.warned_nothing = true;
        share.first_cut = true;
        share.first_nothing = true;
    }
    return share;
}

void ScanBudget::give_back(const std::string& agent_id, const Share& share,
                           std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    Window& w = window(agent_id, now);
    // If the interval turned since take(), the new window holds 0, and the min keeps the unsigned
    // count from wrapping.
    w.stored -= std::min(w.stored, share.allowed);
    if (share.first_cut && !share.first_nothing) w.warned = false;
    if (share.first_nothing) w.warned_nothing = false;
}

void ScanBudget::warn_cut(const std::string& agent_id, std::size_t scans, std::size_t stored,
                          std::optional<std::size_t> kept) const {
    constexpr std::string_view kTarget = "korvane_ostrel::api::agent";
    constexpr std::string_view kMessage =
        "agent scans over their bound - the rest of the report is dropped";
    if (kept)
        logging::warn(kTarget, kMessage,
                      {{"agent_id", agent_id},
                       {"scans", scans},
                       {"stored", stored},
                       {"kept", *kept},
                       {"per_report_limit", limits_.per_report},
                       {"per_agent_limit", limits_.per_agent},
                       {"interval_seconds", limits_.interval.count()}});
    else
        logging::warn(kTarget, kMessage,
                      {{"agent_id", agent_id},
                       {"scans", scans},
                       {"stored", stored},
                       {"per_report_limit", limits_.per_report},
                       {"per_agent_limit", limits_.per_agent},
                       {"interval_seconds", limits_.interval.count()}});
}

}  // namespace agent
