// Report intake end to end: simulated Veskos publish reports (ten local
// certificates and two scans each) through a real nats-server into the real
// database; reports per second and database transactions per report with 1
// and 16 work threads. Also one enrollment's time against the real binary
// with 1,000 and 10,000 agents (the answer carries the whole fleet's policy).
// Needs KORVANE_TEST_PG_ADMIN_URL and nats-server; run by hand (Release).
// KORVANE_BENCH_SCAN_HISTORY=N gives every scanned target N older scans
// first, as a fleet scanned every six hours holds after a while.
// Every round repeats the agents' reports, as a steady fleet sends them;
// KORVANE_BENCH_VARY=1 makes each round's reports differ from the round
// before (the days to expiry of the certificates on disk).
#include <chrono>
#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include "activity/activity.hpp"
#include "api/vesko_nats.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/time.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/inventory/scans.hpp"
#include "db/base/store_support.hpp"
#include "nats/client.hpp"
#include "pg_stats.hpp"
#include "reports.hpp"
#include "support/database.hpp"
#include "support/enroll_client.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using bench::report;
using Clock = std::chrono::steady_clock;

namespace {

std::int64_t xacts(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        tx.exec("SELECT pg_stat_clear_snapshot()");
        return tx.exec("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = "
                       "current_database()")[0][0]
            .as<std::int64_t>();
    });
}

// The cluster's write-ahead log position, in bytes.
double wal_position(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')")[0][0].as<double>();
    });
}

// N older scans of each target the reports scan, one every six hours back
// from now, shaped like the reports' own rows and written oldest first, so
// one target's rows lie apart as a fleet's do; then the statistics and the
// visibility map an established table has, and a checkpoint.
void insert_scan_history(db::Pool& pool, const std::vector<std::string>& agent_ids, int per_target) {
    std::vector<std::string> targets, hosts, agents;
    for (std::size_t a = 0; a < agent_ids.size(); ++a)
        for (int i = 0; i < 2; ++i) {
            hosts.push_back("web" + std::to_string(i) + ".a" + std::to_string(a) + ".bench.test");
            targets.push_back(db::scans::synthetic_target_id(hosts.back(), 443));
            agents.push_back(agent_ids[a]);
        }
    const auto t0 = Clock::now();
    pool.autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO scans (id, target_id, agent_id, scan_type, score, tier, findings, protocols,"
            " ciphers, cert_info, scanned_at, hostname, port, findings_version, vantage)"
            " SELECT gen_random_uuid()::text, t.target_id, t.agent_id::uuid, 'agent_report', 100,"
            " 'Exceptional', '[]', '[{\"supported\":true,\"version\":\"TLS 1.3\"}]',"
            " '[{\"bits\":128,\"name\":\"TLS_AES_128_GCM_SHA256\",\"protocol\":\"TLS 1.3\"}]',"
            " jsonb_build_object('subject', t.host, 'issuer', 'Bench CA', 'serial', 'H' || g,"
            " 'not_before', '2026-01-01T00:00:00Z', 'not_after', '2027-01-01T00:00:00Z',"
            " 'sans', jsonb_build_array(t.host), 'key_type', 'ECDSA', 'key_size', 256,"
            " 'sig_alg', 'ecdsa-with-SHA256', 'days_to_expiry', 200)::text,"
            " to_char((now() - g * interval '6 hours') AT TIME ZONE 'UTC',"
            " 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00', t.host, 443, 4, 'internal'"
            " FROM unnest($1::text[], $2::text[], $3::text[]) WITH ORDINALITY AS t(target_id, host,"
            " agent_id, n) CROSS JOIN generate_series(1, $4) AS g ORDER BY g DESC, t.n",
            db::store_support::text_array(targets), db::store_support::text_array(hosts),
            db::store_support::text_array(agents), per_target);
        tx.exec("VACUUM (ANALYZE) scans");
        // Every run's timed rounds start right after a checkpoint: else the
        // history's WAL may start one inside them, and the WAL figure would
        // depend on where in its cycle they fell.
        tx.exec("CHECKPOINT");
    });
    std::fprintf(stderr, "scan history: %d scans per target for %zu targets in %.0f s\n", per_target,
                 targets.size(), std::chrono::duration<double>(Clock::now() - t0).count());
}

void intake_run(int threads, int agents, int rounds) {
    testsupport::TestDatabase tdb;
    auto pool = db::Pool::connect(tdb.url(), static_cast<std::size_t>(threads) + 4);
    const auto dir = std::filesystem::temp_directory_path() / ("bench-intake-" + tdb.name());
    testsupport::NatsServer server(dir, testsupport::free_port());
    auto state = std::make_shared<AppState>();
    state->pool = pool;
    state->clock = std::make_shared<core::SystemClock>();
    state->dashboard = events::make_dashboard_channel();
    state->activity = activity::ActivityHub::create(pool, *state->dashboard);
    state->work = std::make_shared<boost::asio::thread_pool>(threads);
    nats::ConnectOptions o;
    o.url = server.url();
    state->nats = nats::Client::connect(o);
    // The reports run on the intake's own executor: give it the threads.
    vesko_nats::IntakeOptions intake_options;
    intake_options.report_threads = static_cast<std::size_t>(threads);
    auto intake = vesko_nats::run(state, intake_options);

    std::vector<std::string> ids;
    pool->autocommit([&](pqxx::nontransaction& tx) {
        for (int a = 0; a < agents; ++a) {
            ids.push_back(core::new_uuid_v4());
            tx.exec_params("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn, "
                           "scan_interval_running_seconds) VALUES ($1::uuid, $2, canonical_now(), "
                           "canonical_now(), 'active', $2, 21600)",
                           ids.back(), "a" + std::to_string(a) + ".bench.test");
        }
    });
    const char* history = std::getenv("KORVANE_BENCH_SCAN_HISTORY");
    const int per_target = history ? std::atoi(history) : 0;
    if (per_target > 0) insert_scan_history(*pool, ids, per_target);
    const char* vary_env = std::getenv("KORVANE_BENCH_VARY");
    const bool vary = vary_env && std::string(vary_env) == "1";
    // Round r's reports (round 0 is the warm-up).
    std::vector<std::vector<std::string>> bodies(static_cast<std::size_t>(rounds) + 1);
    for (int r = 0; r <= rounds; ++r)
        for (int a = 0; a < agents; ++a)
            bodies[static_cast<std::size_t>(r)].push_back(report(ids[a], a, vary ? r : 0));
    auto publisher = nats::Client::connect(o);

    // One warm-up round so the first sightings are not what is timed.
    int round = 0;
    auto publish_round = [&] {
        const auto& of = bodies[static_cast<std::size_t>(round++)];
        for (int a = 0; a < agents; ++a)
            publisher->publish("korvane.vesko." + ids[a] + ".report", of[a]);
        publisher->flush(30s);
    };
    // Counts only the rows the reports wrote: counting a long history every
    // 200 ms would cost the database more than the reports.
    const std::string since = core::now_iso();
    auto wait_scans = [&](std::int64_t want) {
        const auto written = [&] {
            return pool->autocommit([&](pqxx::nontransaction& tx) {
                return tx.exec_params("SELECT count(*) FROM scans WHERE scanned_at >= $1", since)[0][0]
                    .as<std::int64_t>();
            });
        };
        while (written() < want) std::this_thread::sleep_for(200ms);
    };
    publish_round();
    wait_scans(2LL * agents);
    // An established fleet's tables have statistics; without them the plans
    // made on the empty tables of the warm-up would scan whole tables.
    pool->autocommit([](pqxx::nontransaction& tx) { tx.exec("ANALYZE"); });
    std::this_thread::sleep_for(1500ms);  // statistics flush
    const auto x0 = xacts(*pool);
    const double c0 = bench::self_cpu(), s0 = bench::server_cpu(*pool);
    const auto q0 = bench::statements(*pool);
    const double w0 = wal_position(*pool);
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) publish_round();
    wait_scans(2LL * agents * (rounds + 1));
    const auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double c1 = bench::self_cpu(), s1 = bench::server_cpu(*pool);
    const auto q1 = bench::statements(*pool);
    const double w1 = wal_position(*pool);
    state->work->join();
    std::this_thread::sleep_for(1500ms);
    const auto x1 = xacts(*pool);
    const double reports = static_cast<double>(agents) * rounds;
    char per_report[32] = "n/a";
    if (q0 && q1) std::snprintf(per_report, sizeof per_report, "%.1f", (*q1 - *q0 - 2) / reports);
    std::printf(
        "intake%s threads=%2d  reports=%6.0f  %8.1f reports/s  %6.1f transactions/report"
        "  %s statements/report  cpu/report: ostrel %.2f ms, postgres %.2f ms"
        "  WAL %.1f KB/report\n",
        vary ? " (each round differs)" : "", threads, reports, reports / secs,
        static_cast<double>(x1 - x0 - 2) / reports, per_report, (c1 - c0) * 1000 / reports,
        (s1 - s0) * 1000 / reports, (w1 - w0) / 1024 / reports);
    intake.reset();
    state->nats.reset();
}

// `as_enrolled`: each binding shaped as enrollment makes it, naming the
// agent's id as its identity (no identities row has that id), so every
// build reports it as an orphan.
void enrollment_run(int agents, int samples, bool as_enrolled = false) {
    testsupport::TestDatabase tdb;
    auto pool = tdb.pool();
    // An estate of enrolled agents, each with its identity, resource and
    // active binding.
    pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params(
            "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) SELECT md5('a' "
            "|| g)::uuid, 'agent' || g || '.bench.test', canonical_now(), canonical_now(), "
            "'active', 'agent' || g || '.bench.test' FROM generate_series(1, $1) g",
            agents);
        tx.exec_params(
            "INSERT INTO resources (id, spiffe_uri, resource_type, pending_review, created_at, "
            "updated_at) SELECT 'resource-' || md5('r' || g)::uuid, "
            "'spiffe://bench.test/agent/agent' || g || '.bench.test', 'agent', false, "
            "canonical_now(), canonical_now() FROM generate_series(1, $1) g",
            agents);
        tx.exec_params(
            "INSERT INTO identities (id, identity_type, name, agent_id, status, created_at, "
            "updated_at) SELECT md5('i' || g)::uuid, 'agent', 'agent' || g || '.bench.test', "
            "md5('a' || g)::uuid, 'active', canonical_now(), canonical_now() FROM "
            "generate_series(1, $1) g",
            agents);
        tx.exec_params(
            "INSERT INTO bindings (id, identity_id, resource_id, cert_profile, status, created_at, "
            "updated_at) SELECT 'binding-' || md5('b' || g)::uuid, md5($2 || g)::uuid, "
            "'resource-' || md5('r' || g)::uuid, 'agent-mtls-client-v1', 'active', "
            "canonical_now(), canonical_now() FROM generate_series(1, $1) g",
            agents, as_enrolled ? "a" : "i");
        // A running fleet's tables have statistics: without them the planner
        // takes 10,000 rows for a handful.
        tx.exec("ANALYZE");
    });
    auto env = testsupport::base_env(tdb.url());
    env["APP_SECRET"] = "bench app secret";
    env["SPIFFE_TRUST_DOMAIN"] = "bench.test";
    env["KORVANE_ENROLLMENT_RATE_LIMIT"] = "100000/300";
    const auto work = std::filesystem::temp_directory_path() / ("bench-enroll-" + tdb.name());
    std::filesystem::create_directories(work);
    env["KORVANE_NATS_SERVER_CONF_PATH"] = (work / "nats.conf").string();
    testsupport::OstrelProcess p({}, env);
    const auto vesko = "http://127.0.0.1:" + env.at("KORVANE_VESKO_REST_PORT");
    if (!p.wait_http("http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + "/health", 60s)) {
        std::fprintf(stderr, "server did not start:\n%s\n", p.output().c_str());
        return;
    }
    const auto chain = testsupport::http_get(vesko + "/api/ca/chain");
    const auto ca_file = (work / "chain.pem").string();
    std::ofstream(ca_file) << chain.body;
    const auto url = "https://localhost:" + env.at("KORVANE_ENROLL_PORT");
    p.wait_http(url + "/health", 30s, ca_file);
    ::setenv("APP_SECRET", "bench app secret", 1);
    std::vector<double> ms, parse_ms;
    // Sample -1 is a warm-up: the first build of a fleet writes every
    // projection row, later ones update them.
    for (int i = -1; i < samples; ++i) {
        const std::string host = "new" + std::to_string(i) + ".bench.test";
        const auto raw = core::new_uuid_v4();
        db::enrollment::insert_enrollment_token_v2(
            *pool, enrollment::hash_token(raw), "standard", "2999-01-01T00:00:00+00:00", std::nullopt);
        const auto key = testsupport::make_agent_csr(work, host, host);
        // The Ostrel's time is until the answer's last byte; the agent's
        // reading of the whole fleet's policy in it is timed apart.
        testsupport::HttpOptions o;
        o.ca_file = ca_file;
        o.headers = {"Content-Type: application/json"};
        o.timeout_ms = 30000;
        const auto request =
            nlohmann::json{{"enrollment_token", raw}, {"hostname", host}, {"csr_pem", key.csr_pem}}
                .dump();
        const auto t0 = Clock::now();
        const auto r = testsupport::http_request("POST", url + "/enroll", request, o);
        const auto t1 = Clock::now();
        const bool json = !nlohmann::ordered_json::parse(r.body, nullptr, false).is_discarded();
        const auto t2 = Clock::now();
        if (r.status != 200 || !json)
            std::fprintf(stderr, "enroll %d: %ld %s\n", i, r.status, r.body.c_str());
        if (i < 0) {
            pool->autocommit([](pqxx::nontransaction& tx) { tx.exec("ANALYZE"); });
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        parse_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(parse_ms.begin(), parse_ms.end());
    std::printf(
        "enroll  agents=%6d  median %7.1f ms  min %7.1f ms  max %7.1f ms (%d samples)%s;"
        " the agent reads the answer in %.1f ms\n",
        agents, ms[ms.size() / 2], ms.front(), ms.back(), samples,
        as_enrolled ? ", bindings as enrollment makes them" : "", parse_ms[parse_ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int agents = argc > 1 ? std::atoi(argv[1]) : 500;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    const std::string only = argc > 3 ? argv[3] : "";
    // A fifth argument runs the intake with that many work threads only.
    if (only != "enroll") {
        if (argc > 4) {
            intake_run(std::atoi(argv[4]), agents, rounds);
        } else {
            intake_run(1, agents, rounds);
            intake_run(16, agents, rounds);
        }
    }
    if (only == "enroll" && argc > 4) {
        // enroll AGENTS [SAMPLES [enrolled]]: one fleet size, e.g. for a profile.
        enrollment_run(std::atoi(argv[4]), argc > 5 ? std::atoi(argv[5]) : 7,
                       argc > 6 && std::string(argv[6]) == "enrolled");
    } else if (only != "intake") {
        enrollment_run(1000, 7);
        enrollment_run(10000, 7);
    }
    return 0;
}
