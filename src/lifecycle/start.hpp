#pragma once
// The lifecycle manager's entry. Each loop runs on a thread of its own (its
// passes sleep on peers for seconds, so never on the work pool); a pass is
// one synchronous call, its failure one log event, and no loop waits for
// another. Nothing here stops: the loops end with the process.
#include <chrono>

#include "notifications/webhook_sender.hpp"
#include "runtime/app_state.hpp"

namespace lifecycle {

struct LoopIntervals {
    std::chrono::milliseconds sweep{std::chrono::seconds(300)};
    std::chrono::milliseconds dns_retry{std::chrono::seconds(30)};
    std::chrono::milliseconds convergence{std::chrono::seconds(300)};
    std::chrono::milliseconds webhooks{notifications::kWebhookPassPeriod};
};

// Starts the verification worker, the agent certificate expiry worker, the
// external monitoring loop and webhook sending (its first pass at once,
// then every `intervals.webhooks`), then the DNS-01 retry and lineage
// convergence loops (each first pass one interval after start), then runs
// the sweep loop on the caller's thread and never returns: the first sweep
// at once, each next one `intervals.sweep` after the previous ended.
[[noreturn]] void start(AppStatePtr state, LoopIntervals intervals = {});

// One turn of the sweep loop: the sweep, its failure logged as
// "Lifecycle check error: " and the outermost message.
void run_sweep_pass(AppState& state, std::chrono::steady_clock::time_point started);
// One turn of the DNS-01 retry loop, its failure logged as
// "DNS verification retry error".
void run_dns_retry_pass(AppState& state);
// One turn of the lineage convergence loop: logged only when it dispatched
// something or failed.
void run_convergence_pass(const AppState& state);

}  // namespace lifecycle
