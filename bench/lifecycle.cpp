// Times one lifecycle sweep over the inventory estate with every hostname
// record armed for autopilot and nothing due (certificates valid to 2099):
// the candidate build, the per-candidate guards and timing, each housekeeping
// step, and the whole sweep. Statement counts need a server that preloads
// pg_stat_statements. Needs KORVANE_TEST_PG_ADMIN_URL; run by hand.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "core/clock.hpp"
#include "estate.hpp"
#include "lifecycle/autopilot.hpp"
#include "lifecycle/break_glass.hpp"
#include "lifecycle/candidates.hpp"
#include "lifecycle/closed_loop.hpp"
#include "lifecycle/fleet_health.hpp"
#include "lifecycle/housekeeping.hpp"
#include "lifecycle/sweep.hpp"
#include "lifecycle/veskos.hpp"
#include "lifecycle/watchdog.hpp"
#include "pg_stats.hpp"
#include "runtime/app_state.hpp"
#include "support/database.hpp"
#include "support/feed_state.hpp"

namespace {

// Measures a lifecycle sweep whole and in parts over one armed estate per size. estate() seeds and
// caches the database, and state_for() caches an AppState on top of it, which the four benchmarks
// then share. Whatever one benchmark leaves in that database or state is what the next one starts
// from, so their registration order can matter. Building both happens before the timed loops.
testsupport::TestDatabase& estate(int n) {
    static auto& dbs = *new std::map<int, testsupport::TestDatabase*>;
    auto& slot = dbs[n];
    if (slot) return *slot;
    slot = new testsupport::TestDatabase();
    slot->pool()->autocommit([&](pqxx::nontransaction& tx) {
        bench::fill_inventory_estate(tx, n);
        // Has no WHERE clause: each hostname record is armed, so the sweep has the largest
        // candidate set the estate can give.
        tx.exec(
            "UPDATE hostname_records SET fleet_state = 'fleet_autopilot', autopilot_enabled = 1");
        // Comes after the mass update, so the planner's statistics reflect the armed rows.
        tx.exec("ANALYZE");
    });
    return *slot;
}

AppState& state_for(int n) {
    static auto& states = *new std::map<int, AppState*>;
    auto& slot = states[n];
    if (slot) return *slot;
    slot = new AppState();
    // The benchmarks dereference state.pool, and this call is the one place here where the new
    // state is given a pool.
    testsupport::with_activity_feed(*slot, estate(n).pool());
    return *slot;
}

// The CPU seconds of this process and of the database server around a run,
// steadier than wall time on a shared machine.
struct CpuCounters {
    // Takes the starting readings, so it must be constructed after state_for(); otherwise seeding
    // the estate would be counted in the run.
    explicit CpuCounters(db::Pool& pool)
        : pool_(pool), self_(bench::self_cpu()), server_(bench::cluster_cpu(pool)) {}
    // Reports differences since construction, as totals for the run and not per iteration. Call it
    // after the loop.
    void report(benchmark::State& st) const {
        st.counters["cpu_self_s"] = bench::self_cpu() - self_;
        st.counters["cpu_pg_s"] = bench::cluster_cpu(pool_) - server_;
    }

  private:
    db::Pool& pool_;
    double self_, server_;
};

void BM_Candidates(benchmark::State& st) {
    auto& state = state_for(static_cast<int>(st.range(0)));
    const CpuCounters cpu(*state.pool);
    for (auto _ : st) benchmark::DoNotOptimize(lifecycle::resolve_renewal_candidates(*state.pool));
    cpu.report(st);
}

void BM_GuardsAndTiming(benchmark::State& st) {
    auto& state = state_for(static_cast<int>(st.range(0)));
    // Resolved once before the loop, so the figures cover the guards and timing and not the
    // candidate query.
    const auto set = lifecycle::resolve_renewal_candidates(*state.pool);
    st.counters["candidates"] = static_cast<double>(set.candidates.size());
    const auto before = bench::statements(*state.pool);
    for (auto _ : st) {
        lifecycle::SweepSummary summary;
        // Built once per pass from the whole candidate set and shared by all its candidates, so
        // its cost is in the measured time. run holds its address, so facts has to outlive run.
        lifecycle::SweepFacts facts(state, set.candidates);
        lifecycle::SweepRun run{{}, summary, {}, &facts, 0};
        for (std::size_t i = 0; i < set.candidates.size(); ++i) {
            // Must be set before the call, so that the position in run matches the candidate
            // passed along.
            run.index = i;
            lifecycle::run_autopilot_candidate(state, set.candidates[i], run);
        }
        benchmark::DoNotOptimize(summary);
    }
    // The counter is omitted without both counts, and an empty set would mean dividing by zero. A
    // difference of 20001 over 10000 candidates gives 2. Nothing divides by the passes, so the
    // result is per candidate only while the benchmark is registered with one iteration.
    const auto after = bench::statements(*state.pool);
    if (before && after && !set.candidates.empty())
        st.counters["statements_per_candidate"] =
            (*after - *before - 1) / static_cast<double>(set.candidates.size());
}

// Each housekeeping step on its own, in milliseconds.
void BM_Housekeeping(benchmark::State& st) {
    auto& state = state_for(static_cast<int>(st.range(0)));
    const auto started = std::chrono::steady_clock::now();
    // The steps run in this order on the same state, so a later one sees what an earlier one
    // changed. The lambdas capture by reference and must not outlive this function. Each name
    // becomes the counter's name in the output, so names have to be unique or one would replace
    // another.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"closed_loop", [&] { lifecycle::advance_in_flight_renewals(state); }},
        {"watchdog", [&] { lifecycle::run_renewal_watchdog(state); }},
        {"delivery_modes", [&] { lifecycle::converge_delivery_modes(state); }},
        {"dark", [&] { lifecycle::run_dark_alerts(state); }},
        {"stale", [&] { lifecycle::run_staleness_check(state, started); }},
        {"commands", [&] { lifecycle::expire_stale_commands(state); }},
        {"fleet_health", [&] { lifecycle::derive_and_apply_fleet_health(state); }},
        {"break_glass", [&] { lifecycle::run_break_glass_recovery(state); }},
        {"webhooks", [&] { lifecycle::prune_webhook_deliveries(state); }},
        {"rollback_chains", [&] { lifecycle::close_rollback_chains(state); }},
    };
    for (auto _ : st)
        for (const auto& [name, step] : steps) {
            const auto t0 = std::chrono::steady_clock::now();
            step();
            // Assigns and does not add up: with more than one iteration only the last pass would
            // be reported.
            st.counters[name] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
        }
}

void BM_Sweep(benchmark::State& st) {
    auto& state = state_for(static_cast<int>(st.range(0)));
    const CpuCounters cpu(*state.pool);
    for (auto _ : st)
        benchmark::DoNotOptimize(lifecycle::check_all(state, std::chrono::steady_clock::now()));
    cpu.report(st);
}

BENCHMARK(BM_Candidates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GuardsAndTiming)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Housekeeping)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Sweep)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
