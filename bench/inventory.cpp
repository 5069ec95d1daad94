// Times the group index load, the Manage rows and their group renewal state
// over a synthetic estate. Needs KORVANE_TEST_PG_ADMIN_URL; run by hand.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "estate.hpp"
#include "db/inventory/manage_rows.hpp"
#include "db/renewals/renewal_group_index.hpp"
#include "support/database.hpp"

namespace {

// Times three reads and computations behind the Manage view on a shared seeded database: loading
// the group index, listing the rows, and working out group renewal state for them. Each benchmark
// takes its pool from the estate of the requested size before its loop, which keeps the seeding
// out of the figures.
testsupport::TestDatabase& estate(int n) {
    return bench::estate_database(n);
}

void BM_GroupIndexLoad(benchmark::State& state) {
    auto pool = estate(static_cast<int>(state.range(0))).pool();
    for (auto _ : state) benchmark::DoNotOptimize(db::certificates::RenewalGroupIndex::load(*pool));
}

void BM_ManageRows(benchmark::State& state) {
    auto pool = estate(static_cast<int>(state.range(0))).pool();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            db::inventory::list_manage_service_rows(*pool, std::nullopt, std::nullopt));
}

void BM_GroupRenewalState(benchmark::State& state) {
    auto pool = estate(static_cast<int>(state.range(0))).pool();
    // Listed once outside the loop, so only the state step is timed. Each pass is handed this same
    // vector, not a fresh copy.
    auto rows = db::inventory::list_manage_service_rows(*pool, std::nullopt, std::nullopt);
    for (auto _ : state) db::inventory::apply_group_renewal_state(*pool, rows);
}

}  // namespace

BENCHMARK(BM_GroupIndexLoad)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ManageRows)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupRenewalState)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_MAIN();
