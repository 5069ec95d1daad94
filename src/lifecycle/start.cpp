#include "lifecycle/start.hpp"

#include <thread>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "lifecycle/sweep.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";
}

void run_sweep_pass(AppState& state, std::chrono::steady_clock::time_point started) {
    try {
        check_all(state, started);
    } catch (const std::exception& e) {
        logging::error(kTarget, "Lifecycle check error: " + core::outermost_message(e));
    }
}

void start(AppStatePtr state, LoopIntervals intervals) {
    logging::info(kTarget, "Lifecycle manager started");
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        run_sweep_pass(*state, started);
        std::this_thread::sleep_for(intervals.sweep);
    }
}

}  // namespace lifecycle
