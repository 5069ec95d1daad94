// Endpoint probing: one loopback probe through the stand-in scanner (scan,
// score, store, observation), the enrichment, score and code of a realistic
// scan on one core, and the monitoring sweep's gathering and evidence phase
// over 10,000 and 50,000 managed endpoints with nothing due (one statement
// for all endpoints, and for comparison one lookup per endpoint).
// Needs KORVANE_TEST_PG_ADMIN_URL; run by hand (Release).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/probe/probe.hpp"
#include "core/time.hpp"
#include "db/inventory/scans.hpp"
#include "lifecycle/monitor_probe.hpp"
#include "scan/v1.hpp"
#include "support/database.hpp"
#include "support/scan_pki.hpp"
#include "support/tls_endpoint.hpp"
#include "fleet/vesko.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Elapsed seconds as a double. The steady clock keeps wall-clock adjustments out of the intervals.
double secs_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Replaces the inventory with n hostnames and 2n scans, so n = 10000 leaves 20,000 scan rows: for
// each endpoint one stamped now (k = 0) and one an hour earlier (k = 1). Hostname and port must
// agree between the two inserts, because the per-endpoint lookup goes by that pair.
void seed_endpoints(db::Pool& pool, int n) {
    pool.autocommit([&](pqxx::nontransaction& tx) {
        // Clears the rows of the loopback probes and of the previous size, so that a run measures
        // exactly n endpoints. CASCADE also empties the tables that reference these two.
        tx.exec("TRUNCATE scans, hostname_records CASCADE");
        tx.exec_params(
            "INSERT INTO hostname_records (id, hostname, fleet_state, public_endpoints)"
            " SELECT 'hr-' || g, 'ep' || g || '.bench.example', 'fleet_managed', ARRAY[443]"
            " FROM generate_series(1, $1) g",
            n);
        // Two external scans each, the newer one fresh, so nothing is due.
        tx.exec_params(
            "INSERT INTO scans (id, target_id, scan_type, score, scanned_at, hostname, port,"
            " vantage, findings_version)"
            " SELECT 's-' || g || '-' || k, 't-' || g, 'network_probe', 100,"
            "  to_char((now() - (k || ' hours')::interval) AT TIME ZONE 'UTC',"
            "   'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00',"
            "  'ep' || g || '.bench.example', 443, 'external', 4"
            " FROM generate_series(1, $1) g, generate_series(0, 1) k",
            n);
        // Refreshes the planner's statistics after the bulk load; without this, plans could rest
        // on row counts from before it and distort the timings.
        tx.exec("ANALYZE scans");
        tx.exec("ANALYZE hostname_records");
    });
}

}  // namespace

int main() {
    if (!testsupport::database_available()) {
        std::fprintf(stderr, "KORVANE_TEST_PG_ADMIN_URL is not set\n");
        return 1;
    }
    // The final 1 overwrites a value inherited from the shell. Both variables are set before the
    // first probe, and VESKO_PATH names the same binary that the scanner-only runs below start
    // directly.
    setenv("VESKO_PATH", KORVANE_VESKO_BIN, 1);
    setenv("BADGE_HMAC_SECRET", "bench-key", 1);
    testsupport::TestDatabase tdb;
    // Declared after tdb and therefore destroyed before it, so the state lets go of its pool while
    // the test database object still exists.
    AppState state;
    state.pool = tdb.pool();
    state.clock = std::make_shared<core::SystemClock>();

    // One loopback probe.
    testsupport::ScanPki pki;
    // The leaf carries the very name that is probed, both as common name and as DNS name.
    testsupport::ScanLeafSpec spec;
    spec.common_name = "bench.localhost";
    spec.dns_names = {"bench.localhost"};
    testsupport::TlsEndpoint endpoint(pki.leaf(spec));
    constexpr int kProbes = 20;
    // Runs before the clock starts, so first-use costs stay out of the average over kProbes.
    probe::probe_target(state, "bench.localhost", endpoint.port());  // warm
    auto t0 = Clock::now();
    for (int i = 0; i < kProbes; ++i)
        probe::probe_target(state, "bench.localhost", endpoint.port());
    std::printf("loopback probe (stand-in scanner, store, observation): %.1f ms each\n",
                1000 * secs_since(t0) / kProbes);
    // Same binary, host and port as above, but without scoring or storing. The difference between
    // the two averages is what the service adds: 30 ms against 22 ms would mean 8 ms.
    t0 = Clock::now();
    for (int i = 0; i < kProbes; ++i)
        vesko::OstrelVesko{KORVANE_VESKO_BIN}.exec(
            vesko::scan_command("bench.localhost", endpoint.port()));
    std::printf("  of which the scanner run alone: %.1f ms each\n",
                1000 * secs_since(t0) / kProbes);

    // Enrichment, score and code of that scan, with a few Vesko findings.
    auto scan = wire::scan::v1::to_json(vesko::OstrelVesko{KORVANE_VESKO_BIN}.exec(
        vesko::scan_command("bench.localhost", endpoint.port())));
    // The loopback scan is extended once, before timing, with three warnings of deduction 2 each,
    // so that scoring has more findings to work through.
    for (const char* check : {"hsts_missing", "cert_expiring_30d", "ocsp_stapling"})
        scan["findings"].push_back({{"category", "tls"},
                                    {"check", check},
                                    {"status", "warn"},
                                    {"severity", "low"},
                                    {"deduction", 2},
                                    {"description", "d"},
                                    {"remediation", "r"}});
    constexpr int kScores = 200000;
    t0 = Clock::now();
    // Adding up the scores and printing their mean keeps the results in use, so the compiler
    // cannot discard the scoring. Every pass scores the same scan, and 64 bits leave ample room
    // for 200,000 scores.
    std::int64_t sum = 0;
    for (int i = 0; i < kScores; ++i) sum += probe::score_probe_scan(scan, "bench.localhost").score;
    const double per_sec = kScores / secs_since(t0);
    std::printf("enrich + score + code, one core: %.0f per second (score %lld)\n", per_sec,
                static_cast<long long>(sum / kScores));

    // The sweep's gathering and evidence, nothing due.
    for (int n : {10000, 50000}) {
        // Seeding happens before the clock is restarted, so only the reads are measured.
        seed_endpoints(*state.pool, n);
        t0 = Clock::now();
        // Both evidence reads below work from this one list, which makes their times comparable.
        auto targets = lifecycle::collect_monitored_probe_targets(*state.pool);
        const double gather = secs_since(t0);
        t0 = Clock::now();
        auto evidence = lifecycle::probe_sweep_evidence(*state.pool, targets);
        const double set_read = secs_since(t0);
        t0 = Clock::now();
        // Counts the targets whose lookup returned a scan time, each bool adding 0 or 1. Using the
        // result also gives the reference loop a visible outcome to print beside the target count.
        std::size_t present = 0;
        for (const auto& [h, p] : targets)
            present += db::scans::latest_external_scan_at(*state.pool, h, p).has_value();
        const double per_endpoint = secs_since(t0);
        // Taken once, so that all endpoints are judged against the same instant.
        const auto now = std::chrono::system_clock::now();
        std::size_t due = 0;
        for (const auto& e : evidence)
            due += lifecycle::monitored_domain_probe_due(e.scanned_at, 21600, now);
        // The factor is lookup time over single-statement time: 500 ms against 50 ms prints 10.0x,
        // and a value below 1 would mean the separate lookups were faster.
        std::printf(
            "%d endpoints: gathering %.0f ms, evidence %.0f ms in one statement"
            " (%.0f ms as one lookup each, %.1fx), %zu targets, %zu due, %zu with"
            " evidence\n",
            n, 1000 * gather, 1000 * set_read, 1000 * per_endpoint, per_endpoint / set_read,
            targets.size(), due, present);
    }
    return 0;
}
