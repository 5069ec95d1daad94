#include "lifecycle/start.hpp"

#include <thread>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "lifecycle/agent_cert_expiry.hpp"
#include "lifecycle/dns_retry.hpp"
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

void run_dns_retry_pass(AppState& state) {
    try {
        retry_dns_verifications(state);
    } catch (const std::exception& e) {
        logging::error(kTarget, "DNS verification retry error",
                       {{"error", core::outermost_message(e)}});
    }
}

void start(AppStatePtr state, LoopIntervals intervals) {
    logging::info(kTarget, "Lifecycle manager started");
    std::thread([state] { agent_cert_expiry::start(state); }).detach();
    const auto started = std::chrono::steady_clock::now();
    std::thread([state, every = intervals.dns_retry] {
        for (;;) {
            std::this_thread::sleep_for(every);
            run_dns_retry_pass(*state);
        }
    }).detach();
    for (;;) {
        run_sweep_pass(*state, started);
        std::this_thread::sleep_for(intervals.sweep);
    }
}

}  // namespace lifecycle
