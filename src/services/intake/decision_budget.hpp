#pragma once
// How many verification decisions one agent may have recorded within an
// interval, so that one Vesko's flood of them costs only itself: each one
// is an audit row and may be a review an operator works through.
//
// Threading: take() may be called from any thread.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace agent {

struct DecisionBudgetLimits {
    std::size_t per_agent = 1000;
    std::chrono::seconds interval{3600};
};

class DecisionBudget {
  public:
    explicit DecisionBudget(DecisionBudgetLimits limits = {}) : limits_(limits) {}

    // Whether the agent may have one more decision recorded at `now`. The
    // first refused in an agent's interval logs one WARN; the count refused
    // is logged when the interval is over and the agent is heard again.
    bool take(const std::string& agent_id, std::chrono::system_clock::time_point now);

  private:
    struct Window {
        std::chrono::system_clock::time_point start;
        std::size_t taken = 0;
        std::size_t refused = 0;
    };
    DecisionBudgetLimits limits_;
    std::mutex mu_;
    std::unordered_map<std::string, Window> windows_;
};

}  // namespace agent
