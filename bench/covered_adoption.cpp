// Times the covered-adoption reconciliation over 1,000 renewals closed in
// the last day, and one lineage convergence pass of 25 candidates with
// replicas, on the synthetic estate. Needs KORVANE_TEST_PG_ADMIN_URL; run
// by hand. The "per hostname" reference loads the group index for every
// hostname, as each adoption did before it shared one index per pass.
#include <benchmark/benchmark.h>

#include "runtime/app_state.hpp"
#include "db/renewals/renewals.hpp"
#include "estate.hpp"
#include "lifecycle/covered_adoption.hpp"
#include "services/replica.hpp"
#include "support/database.hpp"

namespace {

// 1,000 of the estate's closed renewals completed in the last day, their hosts under a profile, and
// every other endpoint of a wildcard zone seen serving (adoption candidates
// for the first pass only). 25 lineages: a replica Vesko still holds the
// previous certificate of a renewed host.
constexpr const char* kExtra = R"SQL(
INSERT INTO renewal_profiles (id, name, email) VALUES (md5('p')::uuid, 'bench', 'b@x.test');
UPDATE renewals SET completed_at = to_char(now() AT TIME ZONE 'UTC' - interval '1 hour',
  'YYYY-MM-DD"T"HH24:MI:SS.US') || '+00:00'
WHERE id IN (SELECT id FROM renewals ORDER BY id LIMIT 1000);
UPDATE hostname_records SET renewal_policy_id = md5('p')::uuid
WHERE hostname IN (SELECT hostname FROM renewals WHERE completed_at IS NOT NULL);
UPDATE hostname_records SET proof_state = 'served_observed' WHERE fleet_state = 'fleet_unmanaged';
INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)
SELECT md5('replica' || k)::uuid, 'replica-' || k, canonical_now(), canonical_now(), 'active', 'r' || k
FROM generate_series(1, 25) k;
INSERT INTO hostname_records (id, hostname, fleet_state, proof_state)
SELECT md5('lh' || k)::uuid::text, 'lineage' || k || '.example.net', 'fleet_managed', 'served_observed'
FROM generate_series(1, 25) k;
INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at)
SELECT md5('ls' || k || w)::uuid::text, 'lineage' || k || '.example.net', 443,
  CASE WHEN w = 1 THEN md5('agent1')::uuid ELSE md5('replica' || k)::uuid END, 'healthy', canonical_now()
FROM generate_series(1, 25) k, generate_series(1, 2) w;
INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial, subject, issuer,
  not_before, not_after, sans)
SELECT 'sha256:' || md5(v || k), 'sha256:' || md5(v || k), 'sha256:' || md5(v || k), md5(v || k),
  'lineage' || k || '.example.net', 'CN=Bench CA',
  CASE WHEN v = 'old' THEN '2025-01-01T00:00:00.000000+00:00' ELSE '2026-01-01T00:00:00.000000+00:00' END,
  '2099-01-01T00:00:00.000000+00:00', '["lineage' || k || '.example.net"]'
FROM generate_series(1, 25) k, (VALUES ('old'), ('new')) AS t(v);
INSERT INTO certificate_observations (id, target_id, source, discovered_at, cert_file_path,
  vesko_id, agent_id, identity_key, last_observed_at, serial_der_hex)
SELECT md5('lo' || k || v)::uuid::text, 'tl' || k, 'agent_discovery', canonical_now(),
  '/etc/ssl/lineage' || k || '/' || v || '.pem', a::text, a, 'sha256:' || md5(v || k),
  canonical_now(), md5(v || k)
FROM generate_series(1, 25) k, (VALUES ('old'), ('new')) AS t(v),
  LATERAL (SELECT CASE WHEN v = 'new' THEN md5('agent1')::uuid ELSE md5('replica' || k)::uuid END AS a) x;
INSERT INTO renewals (id, target_id, method, status, started_at, hostname, port, serving_id,
  issued_serial, issued_cert_pem, issued_chain_pem)
SELECT md5('lr' || k)::uuid, 'tl' || k, 'acme', 'installed', canonical_now(),
  'lineage' || k || '.example.net', 443, md5('ls' || k || 1)::uuid::text, md5('new' || k),
  '-----BEGIN CERTIFICATE-----', ''
FROM generate_series(1, 25) k;
)SQL";

testsupport::TestDatabase& estate(int n) {
    return bench::estate_database(n, kExtra);
}

AppState state_for(int n) {
    AppState s;
    s.pool = estate(n).pool();
    return s;
}

void BM_ReconcileCoveredAdoptions(benchmark::State& state) {
    auto app = state_for(static_cast<int>(state.range(0)));
    std::size_t examined = 0;
    for (auto _ : state) examined = lifecycle::verify::reconcile_covered_adoptions(app);
    state.counters["hostnames"] = static_cast<double>(examined);
}

// The reference: one index load per hostname, for the first `range(1)` hostnames.
void BM_ReconcilePerHostname(benchmark::State& state) {
    auto app = state_for(static_cast<int>(state.range(0)));
    auto hosts = db::renewals::recently_closed_hostnames(*app.pool, "2000-01-01T00:00:00+00:00");
    hosts.resize(std::min<std::size_t>(hosts.size(), static_cast<std::size_t>(state.range(1))));
    for (auto _ : state)
        for (const auto& h : hosts) lifecycle::verify::adopt_covered_endpoints(*app.pool, h);
    state.counters["hostnames"] = static_cast<double>(hosts.size());
}

void BM_ConvergencePass(benchmark::State& state) {
    auto app = state_for(static_cast<int>(state.range(0)));
    services::replica::ConvergeStats stats;
    for (auto _ : state) stats = services::replica::converge_certificate_lineages(app);
    state.counters["examined"] = static_cast<double>(stats.examined);
    state.counters["skipped"] = static_cast<double>(stats.skipped);
}

}  // namespace

BENCHMARK(BM_ReconcileCoveredAdoptions)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReconcilePerHostname)->Args({50000, 10})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ConvergencePass)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
