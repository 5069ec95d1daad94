// Times the Manage list's stages and its whole read over the shared synthetic
// estate, with multi-name certificates and certificates held by two Veskos
// added. Needs KORVANE_TEST_PG_ADMIN_URL; run by hand. Peak RSS is printed
// at the end.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "api/ui/dto/text.hpp"
#include "api/ui/manage/drawers.hpp"
#include "api/ui/manage/list.hpp"
#include "api/ui/manage/replicas.hpp"
#include "db/lineage.hpp"
#include "db/manage_rows.hpp"
#include "db/renewal_group_index.hpp"
#include "estate.hpp"
#include "manage_domain/rows.hpp"
#include "support/database.hpp"

namespace {

// Every 50th host shares a two-name certificate with the next one; every
// 100th host's certificate is also held (and the host served) by a second
// Vesko, which makes its name a replica candidate.
constexpr const char* kManageExtras = R"SQL(
INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial, subject, issuer,
  not_before, not_after, sans)
SELECT 'sha256:' || md5('m' || g), 'sha256:' || md5('m' || g), 'sha256:' || md5('m' || g),
  'm' || to_hex(g), 'host' || g || '.zone' || (g % 100) || '.example.com', 'CN=Bench CA',
  '2025-06-01T00:00:00.000000+00:00', '2099-06-01T00:00:00.000000+00:00',
  '["host' || g || '.zone' || (g % 100) || '.example.com","host' || (g + 1) || '.zone' ||
  ((g + 1) % 100) || '.example.com"]'
FROM generate_series(1, $1 - 1, 50) g;
INSERT INTO certificate_observations (id, target_id, source, discovered_at, cert_file_path,
  vesko_id, agent_id, identity_key, last_observed_at)
SELECT md5('obs-multi-' || g)::uuid::text, 'tm' || g, 'agent_discovery', canonical_now(),
  '/etc/ssl/m' || g || '.pem', md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid::text,
  md5('agent' || (1 + g % GREATEST($1 / 50, 1)))::uuid, 'sha256:' || md5('m' || g), canonical_now()
FROM generate_series(1, $1 - 1, 50) g;
INSERT INTO certificate_observations (id, target_id, source, discovered_at, cert_file_path,
  vesko_id, agent_id, identity_key, last_observed_at)
SELECT md5('obs-second-' || g)::uuid::text, 't' || g, 'agent_discovery', canonical_now(),
  '/srv/ssl/' || g || '.pem', md5('agent' || (1 + (g + 1) % GREATEST($1 / 50, 1)))::uuid::text,
  md5('agent' || (1 + (g + 1) % GREATEST($1 / 50, 1)))::uuid, 'sha256:' || md5('c' || g),
  canonical_now()
FROM generate_series(2, $1, 100) g;
INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at)
SELECT md5('sv-second-' || g)::uuid::text, 'host' || g || '.zone' || (g % 100) || '.example.com', 443,
  md5('agent' || (1 + (g + 1) % GREATEST($1 / 50, 1)))::uuid, 'healthy', canonical_now()
FROM generate_series(2, $1, 100) g;
UPDATE hostname_records SET proof_state = 'served_observed' WHERE hostname LIKE 'host%2.zone%';
)SQL";

testsupport::TestDatabase& estate(int n) {
    return bench::estate_database(n, kManageExtras);
}

db::Pool& pool_of(const benchmark::State& state) {
    return *estate(static_cast<int>(state.range(0))).pool();
}

std::vector<db::inventory::ManageServiceRow> stated_rows(db::Pool& pool) {
    auto rows = db::inventory::list_manage_service_rows(pool, std::nullopt, std::nullopt);
    db::inventory::apply_group_renewal_state(pool, rows);
    return rows;
}

std::vector<manage_domain::rows::CertRowDisplay> groups_of(
    const std::vector<db::inventory::ManageServiceRow>& rows, core::TimePoint now) {
    std::vector<manage_domain::rows::RowDisplay> shown;
    shown.reserve(rows.size());
    for (const auto& r : rows) shown.push_back(manage_domain::rows::to_row_display(r, now));
    return manage_domain::rows::group_by_cert(std::move(shown), now);
}

void BM_RowRead(benchmark::State& state) {
    auto& pool = pool_of(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            db::inventory::list_manage_service_rows(pool, std::nullopt, std::nullopt));
}

void BM_IndexLoad(benchmark::State& state) {
    auto& pool = pool_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(db::certificates::RenewalGroupIndex::load(pool));
}

void BM_GroupState(benchmark::State& state) {
    auto& pool = pool_of(state);
    auto rows = db::inventory::list_manage_service_rows(pool, std::nullopt, std::nullopt);
    for (auto _ : state) db::inventory::apply_group_renewal_state(pool, rows);
}

void BM_Grouping(benchmark::State& state) {
    const auto rows = stated_rows(pool_of(state));
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(groups_of(rows, now));
}

void BM_ReplicaPass(benchmark::State& state) {
    auto& pool = pool_of(state);
    const auto now = std::chrono::system_clock::now();
    const auto groups = groups_of(stated_rows(pool), now);
    const auto candidates = db::certificates::possibly_replicated_names(pool);
    state.counters["candidates"] = static_cast<double>(candidates.size());
    for (auto _ : state) {
        auto copy = groups;
        benchmark::DoNotOptimize(
            api::ui::manage::apply_replica_overrides(pool, copy, candidates, now));
    }
}

void BM_JsonWrite(benchmark::State& state) {
    const auto page =
        api::ui::manage::build_manage_page(pool_of(state), {}, std::chrono::system_clock::now());
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = api::ui::dto::to_text(page);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_WholeGet(benchmark::State& state) {
    auto& pool = pool_of(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(api::ui::dto::to_text(
            api::ui::manage::build_manage_page(pool, {}, std::chrono::system_clock::now())));
}

void BM_WholeGetSearch(benchmark::State& state) {
    auto& pool = pool_of(state);
    api::ui::manage::ManageQuery q;
    q.q = "zone7.";
    for (auto _ : state)
        benchmark::DoNotOptimize(api::ui::dto::to_text(
            api::ui::manage::build_manage_page(pool, q, std::chrono::system_clock::now())));
}

void BM_Drawers(benchmark::State& state) {
    auto& pool = pool_of(state);
    const auto id = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "SELECT id FROM hostname_records WHERE hostname = 'host2.zone2.example.com'")[0][0]
            .as<std::string>();
    });
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(api::ui::manage::build_renewals_drawer(pool, id, now));
        benchmark::DoNotOptimize(api::ui::manage::build_vesko_ops_drawer(pool, id));
    }
}

#define MANAGE_BENCH(fn) \
    BENCHMARK(fn)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3)

MANAGE_BENCH(BM_RowRead);
MANAGE_BENCH(BM_IndexLoad);
MANAGE_BENCH(BM_GroupState);
MANAGE_BENCH(BM_Grouping);
MANAGE_BENCH(BM_ReplicaPass);
MANAGE_BENCH(BM_JsonWrite);
MANAGE_BENCH(BM_WholeGet);
MANAGE_BENCH(BM_WholeGetSearch);
MANAGE_BENCH(BM_Drawers);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS: %ld MB\n", usage.ru_maxrss / 1024);
    return 0;
}
