// Times the renewal store's per-endpoint calls over the inventory estate
// extended with renewals (two per endpoint), their commands, renewal_ack
// observations and eight more scans per endpoint, and writes the query plans
// to /tmp/renewals_plans_<renewals>.txt. Needs KORVANE_TEST_PG_ADMIN_URL; run
// by hand (Release build).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>

#include "db/renewals/renewal_status.hpp"
#include "db/renewals/renewals.hpp"
#include "estate.hpp"
#include "support/database.hpp"

namespace {

namespace rn = db::renewals;

// Renewal r (1..R) sits on endpoint g = 1 + r % N (N = R / 2). Every tenth is
// queued on its own command, r % 10 == 1 installed, r % 10 == 2 failed, the
// rest closed. Installed and failed ones have a renewal_ack record; the
// newest scan of each endpoint serves the certificate of renewal g - 1.
constexpr const char* kRenewalSql = R"SQL(
INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at, expires_at)
SELECT md5('cmd' || r)::uuid, md5('agent1')::uuid, 'acme_http01', '{}', md5('cmd' || r),
  'completed', canonical_now(), canonical_now()
FROM generate_series(10, $R, 10) r;
INSERT INTO renewals (id, target_id, method, status, started_at, completed_at, installed_at,
  issued_serial, command_id, hostname, port)
SELECT md5('rn' || r)::uuid, 't' || g, 'acme',
  CASE r % 10 WHEN 0 THEN 'queued' WHEN 1 THEN 'installed' WHEN 2 THEN 'failed' ELSE 'closed' END,
  '2026-01-01T00:00:00.000000+00:00',
  CASE WHEN r % 10 IN (0, 1) THEN NULL ELSE '2026-01-02T00:00:00.000000+00:00' END,
  CASE WHEN r % 10 IN (1, 2) THEN '2026-01-01T06:00:00.000000+00:00' END,
  'a' || to_hex(r), CASE WHEN r % 10 = 0 THEN md5('cmd' || r)::uuid END,
  'host' || g || '.zone' || (g % 100) || '.example.com', 443
FROM (SELECT r, 1 + r % $N AS g FROM generate_series(1, $R) r) x;
INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial, subject, issuer,
  not_before, not_after)
SELECT 'sha256:' || md5('ack' || r), 'sha256:' || md5('ack' || r), md5('ack' || r), 'a' || to_hex(r),
  'host' || g || '.zone' || (g % 100) || '.example.com', 'CN=Bench CA',
  '2025-01-01T00:00:00.000000+00:00', '2099-01-01T00:00:00.000000+00:00'
FROM (SELECT r, 1 + r % $N AS g FROM generate_series(1, $R) r) x WHERE r % 10 IN (1, 2);
INSERT INTO certificate_observations (id, target_id, source, discovered_at, identity_key)
SELECT md5('ao' || r)::uuid::text, 't' || g, 'renewal_ack', '2026-01-01T12:00:00.000000+00:00',
  'sha256:' || md5('ack' || r)
FROM (SELECT r, 1 + r % $N AS g FROM generate_series(1, $R) r) x WHERE r % 10 IN (1, 2);
INSERT INTO scans (id, target_id, agent_id, scan_type, score, cert_info, scanned_at, hostname, port, vantage)
SELECT md5('sx' || g || '-' || v)::uuid::text, 't' || g, NULL, 'network_probe', 90,
  '{"fingerprint_sha256":"' || CASE WHEN v = 8 THEN md5('ack' || (CASE WHEN g = 1 THEN $N ELSE g - 1 END))
  ELSE md5('c' || g) END || '"}',
  '2026-02-0' || v || 'T00:00:00.000000+00:00',
  'host' || g || '.zone' || (g % 100) || '.example.com', 443, 'external'
FROM generate_series(1, $N) g, generate_series(1, 8) v;
)SQL";

// Replaces every occurrence of `key` with the number, searching from the start after each one.
// This ends because digits can't form a new `$R` or `$N`. With 10000 for `$R`,
// `generate_series(10, $R, 10)` becomes `generate_series(10, 10000, 10)`. A placeholder that
// merely begins with `key` would be hit as well.
std::string replaced(std::string sql, const std::string& key, int value) {
    for (auto p = sql.find(key); p != std::string::npos; p = sql.find(key))
        sql.replace(p, key.size(), std::to_string(value));
    return sql;
}

// Must build the same text as the hostname expression in kRenewalSql, or the lookups match no row.
// Endpoint 107 is host107.zone7.example.com.
std::string host(int g) {
    return "host" + std::to_string(g) + ".zone" + std::to_string(g % 100) + ".example.com";
}

// Lets PostgreSQL derive the id with the expression that kRenewalSql uses, so both sides agree on
// the md5 and the uuid cast. The cast of $1 to text gives '12' for 12, as concatenating the
// integer does there.
std::string renewal_id(db::Pool& pool, int r) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return tx.exec_params("SELECT md5('rn' || $1::text)::uuid::text", r)[0][0].as<std::string>();
    });
}
// Only every tenth renewal has a command, so `r` must be a multiple of ten for the id to exist in
// the table.
std::string command_id(db::Pool& pool, int r) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return tx.exec_params("SELECT md5('cmd' || $1::text)::uuid::text", r)[0][0].as<std::string>();
    });
}

// Writes the planner's choice for each statement to the plan file. It uses plain EXPLAIN, which
// doesn't execute the statement, so the UPDATEs in the list leave the estate unchanged. Apart from
// the active status list, the SQL is spelled out here with literals and doesn't follow a change in
// the store by itself.
void write_plans(db::Pool& pool, int renewals) {
    const int n = renewals / 2;
    // The literals in the statements belong to these two. Renewal 12 is a failed one (12 % 10 = 2)
    // on endpoint 1 + 12 % N = 13, hence 't13' and host(13), with serial 'a' followed by hex c, so
    // 'ac'. Renewal 11 is an installed one on endpoint 12 with serial 'ab'. This holds as long as
    // N is above 12.
    auto failed = renewal_id(pool, 12), installed = renewal_id(pool, 11);
    auto active = rn::ACTIVE_STATUS_SQL().text();
    const std::vector<std::pair<std::string, std::string>> statements{
        {"has_active_renewal_for_target_host_port",
         "SELECT EXISTS (SELECT 1 FROM renewals WHERE hostname = '" + host(7) +
             "' AND port = 443 AND status IN (" + active +
             ")) OR EXISTS (SELECT 1 FROM (SELECT DISTINCT target_id FROM scans WHERE hostname = '" +
             host(7) + "' AND port = 443) s JOIN renewals r ON r.target_id = s.target_id WHERE "
             "r.status IN (" + active + "))"},
        {"find_open_renewal_by_command_id",
         "SELECT * FROM renewals WHERE command_id = '" + command_id(pool, 10) +
             "'::uuid AND status IN ('pending', 'queued', 'issued', 'installed', 'verified', "
             "'in_progress') ORDER BY started_at DESC LIMIT 1"},
        {"guarded write: read", "SELECT status FROM renewals WHERE id = '" + failed + "'::uuid"},
        {"guarded write: conditioned update",
         "UPDATE renewals SET status = 'queued', queued_at = COALESCE(queued_at, 'x') WHERE id = '" +
             failed + "'::uuid AND status = 'queued'"},
        {"supersede_action_needed_for_target",
         "UPDATE renewals r SET status = 'cancelled' FROM renewals me WHERE me.id = '" + failed +
             "'::uuid AND me.target_id <> '' AND r.target_id = me.target_id AND r.id <> me.id AND "
             "r.status = 'action_needed'"},
        {"resolve_issued_cert: by serial",
         "SELECT serial, serial_der_hex, COALESCE(fingerprint_sha256, fingerprint) AS fp, not_after "
         "FROM certificates WHERE source = 'renewal_ack' AND target_id = 't13' AND serial = 'ac' "
         "ORDER BY discovered_at DESC LIMIT 1"},
        {"verified_close_evidence: candidate scans",
         "SELECT id, agent_id::text, vantage, scanned_at, CASE WHEN text_is_jsonb(cert_info) THEN "
         "cert_info::jsonb ->> 'fingerprint_sha256' END AS scan_fp FROM scans WHERE hostname = '" +
             host(13) + "' AND port = 443 AND NULLIF(scanned_at, '')::timestamptz > "
             "'2026-01-02T00:00:00+00:00'::timestamptz AND text_is_jsonb(cert_info) ORDER BY "
             "NULLIF(scanned_at, '')::timestamptz DESC LIMIT 200"},
        {"verified_close_evidence: external eligibility",
         "SELECT EXISTS (SELECT 1 FROM scans WHERE vantage = 'external' AND hostname = '" +
             host(13) + "' AND port = 443)"},
        {"verified_close_evidence: live serving agents",
         "SELECT s.agent_id::text FROM servings s JOIN agents a ON a.id = s.agent_id AND a.status = "
         "'active' WHERE s.hostname = '" + host(13) + "' AND s.port = 443 AND s.agent_id IS NOT NULL"},
        {"try_close_renewal_after_install: observed cert query",
         "SELECT id, COALESCE(fingerprint_sha256, fingerprint) AS fp FROM certificates WHERE "
         "target_id = ANY (ARRAY(SELECT 't12'::text UNION ALL SELECT id FROM servings WHERE "
         "hostname = '" + host(12) + "' AND port = 443)) AND (lower(serial_der_hex) = lower('ab') OR serial = "
             "'ab') ORDER BY discovered_at DESC LIMIT 1"},
        {"try_close_renewal_after_install: external eligibility",
         "SELECT EXISTS (SELECT 1 FROM scans WHERE vantage = 'external' AND (target_id = 't12' OR "
         "(hostname = '" + host(12) + "' AND port = 443)))"},
        {"try_close_renewal_after_install: latest scan query",
         "SELECT score, vantage, cert_info FROM scans WHERE (target_id = 't12' OR (hostname = '" +
             host(12) + "' AND port = 443)) AND score IS NOT NULL AND scanned_at >= "
             "'2026-01-01T06:00:00+00:00' AND vantage = 'external' ORDER BY scanned_at DESC LIMIT 200"},
    };
    // Opening truncates, so a new run replaces the plans of the last one. The size in the name
    // keeps the plans of the two estates apart.
    std::ofstream out("/tmp/renewals_plans_" + std::to_string(renewals) + ".txt");
    out << "renewals=" << renewals << " endpoints=" << n << "\n";
    pool.autocommit([&](pqxx::nontransaction& tx) {
        // The real row counts go on top, since the planner's choices depend on the table sizes.
        out << "scans=" << tx.exec("SELECT count(*) FROM scans")[0][0].c_str()
            << " renewals=" << tx.exec("SELECT count(*) FROM renewals")[0][0].c_str() << "\n\n";
        for (const auto& [name, sql] : statements) {
            out << "== " << name << "\n";
            // EXPLAIN returns one row for each line of the plan.
            for (const auto& row : tx.exec("EXPLAIN " + sql)) out << row[0].c_str() << "\n";
            out << "\n";
        }
    });
    (void)installed;
}

// Builds the database for a size on the first call and returns the same one after that, so
// benchmarks of equal size share it along with any rows an earlier one changed. The map and the
// databases are allocated and not deleted, so no destructor runs for them at exit.
testsupport::TestDatabase& estate(int renewals) {
    static auto& dbs = *new std::map<int, testsupport::TestDatabase*>;
    // A reference into the map: a size not seen before gets a null pointer here, and the
    // assignment below fills that very entry.
    auto& slot = dbs[renewals];
    if (slot) return *slot;
    slot = new testsupport::TestDatabase();
    const int n = renewals / 2;
    slot->pool()->autocommit([&](pqxx::nontransaction& tx) {
        // Has to come first: kRenewalSql refers to the agent md5('agent1') and to the targets 't1'
        // to 't' || N without inserting them.
        bench::fill_inventory_estate(tx, n);
        tx.exec(replaced(replaced(kRenewalSql, "$R", renewals), "$N", n));
        // Gives the planner statistics for the rows just loaded. Without it, the plans written
        // next and the timings could rest on default estimates.
        tx.exec("ANALYZE");
    });
    write_plans(*slot->pool(), renewals);
    return *slot;
}

// Ids of renewals r = first, first + 10, ... (one kind each).
std::vector<core::RenewalId> ids_of_kind(db::Pool& pool, int renewals, int first) {
    // With 10000 renewals and `first` = 2 this yields r = 2, 12, ... 9992, so 1,000 ids that share
    // the remainder 2 and with it the status that kRenewalSql gave them.
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        std::vector<core::RenewalId> out;
        for (const auto& row : tx.exec_params(
                 "SELECT md5('rn' || r)::uuid::text FROM generate_series($1, $2, 10) r", first,
                 renewals))
            out.push_back(core::RenewalId::stored(row[0].as<std::string>()));
        return out;
    });
}

void BM_HasActiveRenewal(benchmark::State& state) {
    const int renewals = static_cast<int>(state.range(0));
    // Called before the loop so that building the estate isn't timed.
    auto pool = estate(renewals).pool();
    int i = 0;
    for (auto _ : state) {
        // Stepping by the prime 7919 spreads the calls over the table instead of walking
        // neighbouring rows. With 5,000 endpoints the first ones are 1, 2920 and 839, and none
        // repeats before all had their turn. The product is an int, which is enough for about
        // 271,000 iterations; the macro below fixes 500.
        int g = 1 + (i++ * 7919) % (renewals / 2);
        benchmark::DoNotOptimize(rn::has_active_renewal_for_target_host_port(*pool, host(g), 443));
    }
}

void BM_FindOpenByCommand(benchmark::State& state) {
    const int renewals = static_cast<int>(state.range(0));
    auto pool = estate(renewals).pool();
    // Read back from the table rather than derived. The estate gives a command to every tenth
    // renewal, so 10000 renewals yield 1,000 ids. The list must not be empty, since the loop takes
    // an index modulo its size.
    auto cmds = pool->autocommit([&](pqxx::nontransaction& tx) {
        std::vector<std::string> out;
        for (const auto& row :
             tx.exec("SELECT command_id::text FROM renewals WHERE command_id IS NOT NULL"))
            out.push_back(row[0].as<std::string>());
        return out;
    });
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            rn::find_open_renewal_by_command_id(
                *pool, core::CommandId::stored(cmds[(i++ * 7919) % cmds.size()])));
}

void BM_GuardedWrite(benchmark::State& state) {
    const int renewals = static_cast<int>(state.range(0));
    auto pool = estate(renewals).pool();
    // Starting at 10 picks the renewals inserted as 'queued'. There are at least 1,000 of them and
    // 7919 shares no factor with their number, so the 500 iterations of a run write to 500
    // different rows.
    auto queued = ids_of_kind(*pool, renewals, 10);
    std::size_t i = 0;
    for (auto _ : state)
        rn::queue_renewal_command(*pool, queued[(i++ * 7919) % queued.size()], std::nullopt,
                                  std::string("bench"), std::string("bench"));
}

void BM_VerifiedCloseEvidence(benchmark::State& state) {
    const int renewals = static_cast<int>(state.range(0));
    auto pool = estate(renewals).pool();
    // Failed renewals, of which only some match the newest scan of their endpoint. With N = 5000,
    // renewals 12 and 5012 both sit on endpoint 13, whose newest scan carries the certificate of
    // renewal 12. The calls therefore cover both a match and a mismatch on that scan.
    auto failed = ids_of_kind(*pool, renewals, 2);
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            rn::verified_close_evidence(*pool, failed[(i++ * 7919) % failed.size()]));
}

void BM_TryCloseAfterInstall(benchmark::State& state) {
    const int renewals = static_cast<int>(state.range(0));
    auto pool = estate(renewals).pool();
    // Installed renewals, each taken at most once in a run, so a call that changes its renewal
    // doesn't meet that row again.
    auto installed = ids_of_kind(*pool, renewals, 1);
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(rn::try_close_renewal_after_install(
            *pool, installed[(i++ * 7919) % installed.size()]));
}

}  // namespace

// The argument is the number of renewals, which each function reads as state.range(0). The fixed
// iteration count keeps the library from choosing its own, and so bounds how many rows the writing
// benchmarks touch. The larger size adds 8 x 50,000 = 400,000 scans to the inventory estate, so
// its first use takes much longer to set up.
#define RENEWAL_BENCH(fn) \
    BENCHMARK(fn)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(500)
// Benchmarks run in the order of registration and share the databases, so the two lookups come
// before BM_GuardedWrite changes rows.
RENEWAL_BENCH(BM_HasActiveRenewal);
RENEWAL_BENCH(BM_FindOpenByCommand);
RENEWAL_BENCH(BM_GuardedWrite);
RENEWAL_BENCH(BM_VerifiedCloseEvidence);
RENEWAL_BENCH(BM_TryCloseAfterInstall);
BENCHMARK_MAIN();
