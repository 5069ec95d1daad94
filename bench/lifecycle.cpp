// Times one lifecycle sweep over the inventory estate with every hostname
// record armed for autopilot and nothing due (certificates valid to 2099):
// the candidate build, the per-candidate guards and timing, and the whole
// sweep with its housekeeping. Needs KORVANE_TEST_PG_ADMIN_URL; run by hand.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "app_state.hpp"
#include "core/clock.hpp"
#include "estate.hpp"
#include "lifecycle/autopilot.hpp"
#include "lifecycle/candidates.hpp"
#include "lifecycle/sweep.hpp"
#include "support/database.hpp"
#include "support/feed_state.hpp"

namespace {

testsupport::TestDatabase& estate(int n) {
    static auto& dbs = *new std::map<int, testsupport::TestDatabase*>;
    auto& slot = dbs[n];
    if (slot) return *slot;
    slot = new testsupport::TestDatabase();
    slot->pool()->autocommit([&](pqxx::nontransaction& tx) {
        bench::fill_inventory_estate(tx, n);
        tx.exec(
            "UPDATE hostname_records SET fleet_state = 'fleet_autopilot', autopilot_enabled = 1");
        tx.exec("ANALYZE");
    });
    return *slot;
}

AppState& state_for(int n) {
    static auto& states = *new std::map<int, AppState*>;
    auto& slot = states[n];
    if (slot) return *slot;
    slot = new AppState();
    testsupport::with_activity_feed(*slot, estate(n).pool());
    return *slot;
}

void BM_Candidates(benchmark::State& st) {
    auto& state = state_for(static_cast<int>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(lifecycle::resolve_renewal_candidates(*state.pool));
}

void BM_GuardsAndTiming(benchmark::State& st) {
    auto& state = state_for(static_cast<int>(st.range(0)));
    const auto set = lifecycle::resolve_renewal_candidates(*state.pool);
    st.counters["candidates"] = static_cast<double>(set.candidates.size());
    for (auto _ : st) {
        lifecycle::SweepSummary summary;
        lifecycle::SweepRun run{{}, summary, {}};
        for (const auto& c : set.candidates) lifecycle::run_autopilot_candidate(state, c, run);
        benchmark::DoNotOptimize(summary);
    }
}

void BM_Sweep(benchmark::State& st) {
    auto& state = state_for(static_cast<int>(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(lifecycle::check_all(state, std::chrono::steady_clock::now()));
}

BENCHMARK(BM_Candidates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GuardsAndTiming)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Sweep)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
