// Fleet control over a synthetic fleet: the acceptance-policy build, the
// NATS authorization file, dispatch, and the command expiry pass. Needs
// KORVANE_TEST_PG_ADMIN_URL (and KORVANE_TEST_NATS_URL for dispatch over
// NATS); run by hand in a Release build.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "runtime/app_state.hpp"
#include "core/encoding.hpp"
#include "db/fleet/commands.hpp"
#include "nats/client.hpp"
#include "fleet/nats_acl.hpp"
#include "services/acceptance_policy/generator.hpp"
#include "services/acceptance_policy/signer.hpp"
#include "services/commands.hpp"
#include "support/database.hpp"
#include "enroll/v1.hpp"
#include "pg_stats.hpp"

namespace ap = services::acceptance_policy;

namespace {

void fill(db::Pool& pool, std::string sql, int n) {
    // The size is our own integer; the fill script is one multi-statement text.
    for (auto p = sql.find("$1"); p != std::string::npos; p = sql.find("$1"))
        sql.replace(p, 2, std::to_string(n));
    pool.autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
}

// n enrolled agents as enrollment leaves them: an identity row of its own,
// an agent resource, and a binding keyed by the agent id (an orphan).
testsupport::TestDatabase& fleet(int n) {
    static auto& dbs = *new std::map<int, testsupport::TestDatabase*>;
    auto& slot = dbs[n];
    if (slot) return *slot;
    slot = new testsupport::TestDatabase();
    fill(*slot->pool(), R"SQL(
INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)
SELECT md5('a' || g)::uuid, 'host' || g || '.example.test', canonical_now(), canonical_now(),
  'active', 'host' || g || '.example.test' FROM generate_series(1, $1) g;
INSERT INTO identities (id, identity_type, name, agent_id, created_at, updated_at)
SELECT md5('i' || g)::uuid, 'agent', 'host' || g || '.example.test', md5('a' || g)::uuid,
  canonical_now(), canonical_now() FROM generate_series(1, $1) g;
INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at)
SELECT 'resource-' || md5('r' || g)::uuid, 'spiffe://korvane.local/agent/host' || g || '.example.test',
  'agent', canonical_now(), canonical_now() FROM generate_series(1, $1) g;
INSERT INTO bindings (id, identity_id, resource_id, cert_profile, status, created_at, updated_at)
SELECT 'binding-' || md5('b' || g)::uuid, md5('a' || g)::uuid, 'resource-' || md5('r' || g)::uuid,
  'agent-mtls-client-v1', 'active', canonical_now(), canonical_now() FROM generate_series(1, $1) g;
ANALYZE;
)SQL",
         n);
    return *slot;
}

std::shared_ptr<ap::KeystoreSigningKeyService> signer(db::Pool& pool) {
    return ap::load_or_generate_acceptance_signer(pool, "bench-passphrase");
}

std::int64_t count(db::Pool& pool, const std::string& sql) {
    return pool.autocommit(
        [&](pqxx::nontransaction& tx) { return tx.exec(sql)[0][0].as<std::int64_t>(); });
}

// A freshly enrolled agent as enrollment leaves it: the agent, its resource
// and its active binding.
void add_enrolled_agent(db::Pool& pool, const std::string& id) {
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "WITH a AS (INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) "
            "VALUES ($1::uuid, $2, canonical_now(), canonical_now(), 'active', $2)), r AS "
            "(INSERT INTO resources (id, spiffe_uri, resource_type, created_at, updated_at) "
            "VALUES ('resource-' || $1, 'spiffe://korvane.local/agent/' || $2, 'agent', "
            "canonical_now(), canonical_now())) INSERT INTO bindings (id, identity_id, "
            "resource_id, cert_profile, status, created_at, updated_at) VALUES ('binding-' || "
            "$1, $1::uuid, 'resource-' || $1, 'agent-mtls-client-v1', 'active', "
            "canonical_now(), canonical_now())",
            id, "new-" + id + ".example.test");
    });
}

void BM_PolicyBuildPublisher(benchmark::State& state) {
    auto pool = fleet(static_cast<int>(state.range(0))).pool();
    auto s = signer(*pool);
    std::size_t orphans = 0;
    for (auto _ : state)
        orphans = ap::build_and_persist_current_envelope_with_orphans(*pool, *s, "korvane.local",
                                                                      "default")
                      .second.size();
    state.counters["orphans"] = static_cast<double>(orphans);
}

void BM_PolicyBuildEnrollment(benchmark::State& state) {
    auto pool = fleet(static_cast<int>(state.range(0))).pool();
    auto s = signer(*pool);
    const auto before = count(*pool, "SELECT count(*) FROM audit_log");
    std::int64_t builds = 0;
    for (auto _ : state) {
        ap::build_and_persist_current_envelope(*pool, *s, "korvane.local", "default");
        ++builds;
    }
    state.counters["audit_rows_per_build"] =
        static_cast<double>(count(*pool, "SELECT count(*) FROM audit_log") - before) /
        static_cast<double>(builds);
}

// One enrollment's rewrites, after the whole ones a running server did:
// each iteration enrolls one more agent (as enrollment leaves it, untimed)
// and then builds the policy and rewrites the NATS file from that.
void BM_EnrollmentRewrites(benchmark::State& state) {
    auto pool = fleet(static_cast<int>(state.range(0))).pool();
    auto s = signer(*pool);
    const auto path = std::filesystem::temp_directory_path() / "bench-enroll-nats-server.conf";
    ap::build_and_persist_current_envelope(*pool, *s, "korvane.local", "default");
    nats_acl::regenerate(*pool, path);
    for (auto _ : state) {
        state.PauseTiming();
        const auto id = core::new_uuid_v4();
        add_enrolled_agent(*pool, id);
        state.ResumeTiming();
        ap::build_and_persist_after_enrollment(*pool, *s, "korvane.local", "default", id);
        nats_acl::regenerate_after_enrollment(*pool, path, id);
    }
    std::filesystem::remove(path);
}

// The policy's part of an enrollment's answer, as the route builds it: the
// build, stored and signed, and the answer's text around it.
std::size_t answer(db::Pool& pool, const ap::SigningKeyService& s, const std::string& id) {
    wire::enroll::v1::EnrollResponse out;
    out.agent_id = id;
    out.cert_pem = "-----BEGIN CERTIFICATE-----";
    out.resource_spiffe_uri = "spiffe://korvane.local/agent/" + id;
    out.acceptance_policy_signer = s.verifying_public_key_pem();
    return wire::enroll::v1::write(out, [&](std::string& text) {
               ap::build_and_persist_after_enrollment_into(text, pool, s, "korvane.local",
                                                           "default", id);
           }).size();
}

// What an enrollment's answer waits for: the policy's build and the
// answer's text; the NATS file's rewrite is only asked for, and waited for
// outside the timing. The database's CPU is that of its server processes
// (this database's connections, the rewriter's included) over the loop.
void BM_EnrollmentAnswer(benchmark::State& state) {
    auto pool = fleet(static_cast<int>(state.range(0))).pool();
    auto s = signer(*pool);
    const auto path = std::filesystem::temp_directory_path() / "bench-answer-nats-server.conf";
    ap::build_and_persist_current_envelope(*pool, *s, "korvane.local", "default");
    nats_acl::regenerate(*pool, path);
    // analyzed=1: as a server does once autovacuum has analyzed the rows the
    // first build wrote; restarted=1: and then started again, keeping the
    // stored build.
    if (state.range(1)) pool->autocommit([](pqxx::nontransaction& tx) { tx.exec("ANALYZE"); });
    if (state.range(2)) {
        ap::forget_last_build();
        ap::keep_stored_build(*pool, "korvane.local", "default");
    }
    std::size_t bytes = 0;
    const double pg0 = bench::server_cpu(*pool);
    for (auto _ : state) {
        state.PauseTiming();
        nats_acl::wait_for_rewrites();
        const auto id = core::new_uuid_v4();
        add_enrolled_agent(*pool, id);
        state.ResumeTiming();
        nats_acl::regenerate_after_enrollment_soon(pool, path, id);
        bytes = answer(*pool, *s, id);
    }
    nats_acl::wait_for_rewrites();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["pg_cpu_ms"] = (bench::server_cpu(*pool) - pg0) * 1e3 / iterations;
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    std::filesystem::remove(path);
}

void BM_AclFile(benchmark::State& state) {
    auto pool = fleet(static_cast<int>(state.range(0))).pool();
    const auto path = std::filesystem::temp_directory_path() / "bench-nats-server.conf";
    for (auto _ : state) nats_acl::regenerate(*pool, path);
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
}

void BM_Dispatch(benchmark::State& state) {
    auto pool = fleet(1000).pool();
    AppState st;
    st.pool = pool;
    if (const char* url = std::getenv("KORVANE_TEST_NATS_URL")) {
        nats::ConnectOptions o;
        o.url = url;
        st.nats = nats::Client::connect(o);
    }
    std::vector<core::AgentId> agents;
    pool->autocommit([&](pqxx::nontransaction& tx) {
        for (const auto& r : tx.exec("SELECT id::text FROM agents"))
            agents.push_back(core::AgentId::stored(r[0].c_str()));
    });
    std::size_t i = 0;
    for (auto _ : state) {
        wire::command::v1::ScanTarget t;
        t.hostname = "h" + std::to_string(i) + ".example.test";
        t.port = 443;
        benchmark::DoNotOptimize(services::commands::dispatch(st, agents[i % agents.size()], t));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

// 100,000 servings and a million ended commands; each pass expires 1,000
// due commands whose servings carry their queued markers.
testsupport::TestDatabase& history() {
    static testsupport::TestDatabase* db = nullptr;
    if (db) return *db;
    db = new testsupport::TestDatabase();
    fill(*db->pool(), R"SQL(
INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn)
SELECT md5('a' || g)::uuid, 'v' || g, canonical_now(), canonical_now(), 'active', 'v' || g
FROM generate_series(1, 100) g;
INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at, expires_at)
SELECT md5('c' || g)::uuid, md5('a' || (1 + g % 100))::uuid, 'internal_ca', '{"n":' || g || '}',
  md5('p' || g), CASE WHEN g % 10 = 0 THEN 'expired' ELSE 'completed' END,
  '2026-01-01T00:00:00+00:00', '2026-01-01T01:00:00+00:00' FROM generate_series(1, 1000000) g;
INSERT INTO hostname_records (id, hostname)
SELECT 'h' || g, 'h' || g || '.example.test' FROM generate_series(1, 100000) g;
INSERT INTO servings (id, hostname, port, agent_id, last_command_status)
SELECT 's' || g, 'h' || g || '.example.test', 443, md5('a' || (1 + g % 100))::uuid,
  CASE WHEN g % 10 = 0 THEN 'renew_expired:' ELSE 'renew_completed:' END || md5('c' || g)::uuid
FROM generate_series(1, 100000) g;
ANALYZE;
)SQL",
         0);
    return *db;
}

void BM_ExpiryPass(benchmark::State& state) {
    auto pool = history().pool();
    std::int64_t round = 0;
    std::size_t expired = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        pool->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "WITH due AS (INSERT INTO commands (id, agent_id, command, payload, payload_hash, "
                "status, created_at, expires_at) SELECT gen_random_uuid(), md5('a' || (1 + g % "
                "100))::uuid, 'scan_target', '{\"r\":' || $1::text || ',\"g\":' || g || '}', md5($1::text || "
                "'-' || g), 'pending', '2026-01-01T00:00:00+00:00', '2026-01-01T01:00:00+00:00' "
                "FROM generate_series(1, 1000) g RETURNING id), numbered AS (SELECT id, "
                "row_number() OVER () AS k FROM due) UPDATE servings s SET last_command_status = "
                "'renew_queued:' || n.id::text FROM numbered n WHERE s.id = 's' || ($1::int * 1000 % "
                "99000 + n.k)",
                round);
        });
        state.ResumeTiming();
        expired = db::commands::expire_stale_commands(*pool).size();
    }
    state.counters["expired_per_pass"] = static_cast<double>(expired);
}

}  // namespace

BENCHMARK(BM_PolicyBuildPublisher)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PolicyBuildEnrollment)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EnrollmentRewrites)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);
BENCHMARK(BM_EnrollmentAnswer)
    ->ArgNames({"agents", "analyzed", "restarted"})
    ->Args({10000, 0, 0})
    ->Args({50000, 0, 0})
    ->Args({50000, 1, 0})
    ->Args({50000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);
BENCHMARK(BM_AclFile)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Dispatch)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_ExpiryPass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
