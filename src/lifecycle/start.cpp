/*
 * Starts the background loops on detached threads and then turns the calling thread into the sweep
 * loop. The run_*_pass functions form the error boundary between a loop and its work: each makes
 * one call and logs a std::exception instead of letting it reach the loop. The loops share the
 * application state and have no stop signal.
 */
#include "lifecycle/start.hpp"

#include <thread>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "lifecycle/agent_cert_expiry.hpp"
#include "lifecycle/dns_retry.hpp"
#include "lifecycle/monitor_probe.hpp"
#include "lifecycle/sweep.hpp"
#include "lifecycle/verify_worker.hpp"
#include "services/replica.hpp"

namespace lifecycle {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::lifecycle";

// A loop that sleeps before each pass, on a thread of its own.
template <class Pass>
void spawn_delayed_loop(std::chrono::milliseconds every, Pass pass) {
    // The wait is added to the pass's own duration, so passes of one loop never overlap. A pass
    // must not let an exception out: leaving the thread function it would call std::terminate and
    // end the whole process.
    std::thread([every, pass] {
        for (;;) {
            std::this_thread::sleep_for(every);
            pass();
        }
    }).detach();
}
}  // namespace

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

void run_convergence_pass(const AppState& state) {
    try {
        const auto stats = services::replica::converge_certificate_lineages(state);
        if (stats.dispatched > 0)
            logging::info(kTarget, "lineage convergence sweep dispatched deliveries",
                          {{"stats", services::replica::debug_text(stats)}});
    } catch (const std::exception& e) {
        logging::error(kTarget, "lineage convergence sweep failed",
                       {{"error", core::outermost_message(e)}});
    }
}

void start(AppStatePtr state, LoopIntervals intervals) {
    logging::info(kTarget, "Lifecycle manager started");
    // Both workers write their start line before they return.
    verify::start(state);
    agent_cert_expiry::start(state);
    std::thread([state] { monitor_probe_loop(state); }).detach();
    // Webhooks go out on their own loop: a receiver that never answers must
    // not hold renewals, the watchdog or command expiry.
    std::thread([state, every = intervals.webhooks] {
        notifications::DeliveryOptions options;
        options.clock = state->clock;
        notifications::WebhookSender sender(*state->pool, state->ca_passphrase, options);
        for (;;) {
            sender.run_pass();
            std::this_thread::sleep_for(every);
        }
    }).detach();
    // Taken once, so each sweep receives the same starting point rather than its own; check_all
    // hands it to the staleness check.
    const auto started = std::chrono::steady_clock::now();
    spawn_delayed_loop(intervals.dns_retry, [state] { run_dns_retry_pass(*state); });
    spawn_delayed_loop(intervals.convergence, [state] { run_convergence_pass(*state); });
    // This loop never ends, so anything else that has to be started must come before it.
    for (;;) {
        run_sweep_pass(*state, started);
        std::this_thread::sleep_for(intervals.sweep);
    }
}

}  // namespace lifecycle
