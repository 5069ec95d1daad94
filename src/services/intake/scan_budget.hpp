#pragma once
// How many scans one report, and one agent within an interval, may store,
// so that one Vesko's flood costs only itself: its history, the Manage view
// and retention stay the size the fleet makes them.
//
// Threading: take() may be called from any report thread.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace agent {

struct ScanBudgetLimits {
    std::size_t per_report = 2000;
    std::size_t per_agent = 10000;
    std::chrono::seconds interval{3600};
};

class ScanBudget {
  public:
    explicit ScanBudget(ScanBudgetLimits limits = {}) : limits_(limits) {}

    // How many of a report's `scans` the agent may store at `now` (the
    // first ones); the rest of the report is dropped.
    struct Share {
        std::size_t allowed = 0;
        // The first report cut in the agent's interval, or the first it
        // cuts to nothing: its writer says so, once it knows what it stored
        // (warn_cut).
        bool first_cut = false;
        bool first_nothing = false;  // which of the two it is
    };
    Share take(const std::string& agent_id, std::size_t scans,
               std::chrono::system_clock::time_point now);
    // Hands back a share none of whose scans could be written while the
    // database was away: the report is written again once it is back, and
    // takes its share (and its warning) then.
    void give_back(const std::string& agent_id, const Share& share,
                   std::chrono::system_clock::time_point now);
    // The one WARN of an interval's cut: `stored` rows of the report's
    // `scans` were written, `kept` of them are left once the keep rules of
    // the scans' names have trimmed (none: not known).
    void warn_cut(const std::string& agent_id, std::size_t scans, std::size_t stored,
                  std::optional<std::size_t> kept) const;
    const ScanBudgetLimits& limits() const { return limits_; }
    // Takes all of them when the agent may store them all, else nothing
    // (and logs nothing): take() then tells what it may.
    bool take_all(const std::string& agent_id, std::size_t scans,
                  std::chrono::system_clock::time_point now);

  private:
    struct Window;
    // The agent's window at `now` (a new one once its interval is over).
    Window& window(const std::string& agent_id, std::chrono::system_clock::time_point now);
    struct Window {
        std::chrono::system_clock::time_point start;
        std::size_t stored = 0;
        bool warned = false;
        bool warned_nothing = false;  // of a report none of whose scans it took
    };
    ScanBudgetLimits limits_;
    std::mutex mu_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace agent
