// Command acknowledgements and built-in CA CSR orders on the work pool
// against a real database: completed scan_target acks, completed
// internal_ca install acks (fleet asset and open renewal present) and
// internal_ca CSR orders, with 1 and 16 work threads. Prints messages/s,
// statements and transactions per message (pg_stat_statements when the
// server preloads it), and the CA's bare signing rate for comparison.
//
// Needs KORVANE_TEST_PG_ADMIN_URL (KORVANE_TEST_NATS_URL optional: the
// install road's follow-up scan is then published); run by hand in a
// Release build: bench_command_acks [acks] [csrs] [scan|install|csr|ca] >/dev/null
// (figures go to standard error, the log at KORVANE_LOG's level to standard
// output).
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.hpp"
#include "services/acks/ack.hpp"
#include "api/agent_commands.hpp"
#include "ca/builtin.hpp"
#include "ca/client.hpp"
#include "ca/ra.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "crypto/keys.hpp"
#include "activity/events.hpp"
#include "leaf_profile.hpp"
#include "nats/client.hpp"
#include "support/csr.hpp"
#include "support/database.hpp"
#include "vesko/v1.hpp"

namespace v1 = wire::vesko::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kAgents = 50;
constexpr const char* kPass = "bench command acks passphrase";

// Running totals, of use only as the difference between two readings.
struct Counters {
    std::int64_t xacts = 0;
    std::int64_t statements = -1;  // -1: pg_stat_statements not loaded
};

// The view can only be queried when the server preloads the library, and the extension has to be
// created in each new database. When this returns false, the statements column is left out of the
// output.
bool has_statements(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        if (tx.exec("SELECT current_setting('shared_preload_libraries') LIKE "
                    "'%pg_stat_statements%'")[0][0]
                .as<bool>()) {
            tx.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
            return true;
        }
        return false;
    });
}

Counters counters(db::Pool& pool, bool statements) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        // Drops any statistics snapshot the session still holds, so that the reads below see
        // current numbers.
        tx.exec("SELECT pg_stat_clear_snapshot()");
        Counters c;
        // Counts the whole database, so work on every connection is included, rolled-back
        // transactions too.
        c.xacts = tx.exec("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = "
                          "current_database()")[0][0]
                      .as<std::int64_t>();
        // Only statements run in this database count. Transaction control and the benchmark's own
        // statistics queries are filtered out by their text, so a query that mentions pg_stat_ is
        // never part of the figure. COALESCE covers the case of no rows at all.
        if (statements)
            c.statements =
                tx.exec("SELECT COALESCE(sum(calls), 0)::bigint FROM pg_stat_statements s JOIN "
                        "pg_database d ON d.oid = s.dbid AND d.datname = current_database() WHERE "
                        "s.query !~* '^\\s*(BEGIN|COMMIT|ROLLBACK)' AND s.query !~* "
                        "'pg_stat_|pg_database|pg_sleep'")[0][0]
                    .as<std::int64_t>();
        return c;
    });
}

struct Rig {
    // Declared first and therefore destroyed last, after state and pool have let go of their
    // connections.
    testsupport::TestDatabase tdb;
    db::PoolPtr pool;
    AppStatePtr state;
    std::vector<std::string> agents;
    bool statements = false;

    explicit Rig(int threads) {
        // Four connections more than there are work threads, so that a full set of busy workers
        // does not use up the pool.
        pool = db::Pool::connect(tdb.url(), static_cast<std::size_t>(threads) + 4);
        state = std::make_shared<AppState>();
        state->pool = pool;
        state->dashboard = events::make_dashboard_channel();
        state->activity = activity::ActivityHub::create(pool, *state->dashboard);
        // Without the variable state->nats stays null and the run goes on without a message
        // server.
        if (const char* url = std::getenv("KORVANE_TEST_NATS_URL")) {
            nats::ConnectOptions o;
            o.url = url;
            state->nats = nats::Client::connect(o);
        }
        statements = has_statements(*pool);
        pool->autocommit([&](pqxx::nontransaction& tx) {
            for (const auto& r : tx.exec_params(
                     "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) SELECT "
                     "gen_random_uuid(), 'v' || g || '.bench.test', canonical_now(), "
                     "canonical_now(), 'active', 'v' || g || '.bench.test' FROM "
                     "generate_series(1, $1) g RETURNING id::text",
                     kAgents))
                agents.push_back(r[0].as<std::string>());
        });
    }
    // Drops the state's NATS client first, while the pool and the rest of the state still exist.
    ~Rig() {
        if (state) state->nats.reset();
    }
    // Spreads work over the agents in turn: i=53 maps to index 3. Setup and jobs both go through
    // here, so command i and its acknowledgement always name the same agent.
    const std::string& agent(int i) const { return agents[static_cast<std::size_t>(i % kAgents)]; }

    // n commands of `verb` for agent i % kAgents; payload's {n} is i.
    std::vector<std::string> commands(int n, const std::string& verb, const std::string& payload,
                                      const std::string& status) {
        std::vector<std::string> ids;
        // One transaction for all rows, so setup does not pay for a commit per command. ids[i] is
        // the command of index i, and the callers rely on that position.
        pool->transaction([&](pqxx::work& tx) {
            for (int i = 0; i < n; ++i) {
                auto p = payload;
                // Replaces every placeholder, searching from the start each time; this ends
                // because the digits put in contain no {n}. For i=7 "svc-{n}.internal" becomes
                // "svc-7.internal".
                for (auto at = p.find("{n}"); at != std::string::npos; at = p.find("{n}"))
                    p.replace(at, 3, std::to_string(i));
                // The hash is computed by the database from the payload after substitution, so the
                // two always agree. The expiry lies far enough ahead that no command runs out
                // during a run.
                ids.push_back(
                    tx.exec_params("INSERT INTO commands (id, agent_id, command, payload, "
                                   "payload_hash, status, created_at, expires_at) VALUES "
                                   "(gen_random_uuid(), $1::uuid, $2, $3, md5($3), $4, "
                                   "canonical_now(), '2999-01-01T00:00:00+00:00') RETURNING id::text",
                                   agent(i), verb, p, status)[0][0]
                        .as<std::string>());
            }
        });
        return ids;
    }
    void exec(const std::string& sql) {
        pool->autocommit([&](pqxx::nontransaction& tx) { tx.exec(sql); });
    }
};

// Runs job(i) for i in [0, n) on a pool of `threads`, as the work pool runs
// one call per message; prints the rate and the database work per message.
template <class Job>
void timed(Rig& rig, const char* what, int threads, int n, Job job) {
    // Setup has just filled the tables; fresh statistics keep the planner from treating them as
    // empty.
    rig.exec("ANALYZE");
    // Idle backends publish their transaction counts within ten seconds.
    std::this_thread::sleep_for(11s);
    if (rig.statements) rig.exec("SELECT pg_stat_statements_reset()");
    // Read after the pause and the reset, so that the setup's transactions are already in the
    // baseline and do not count towards the messages.
    const auto c0 = counters(*rig.pool, rig.statements);
    boost::asio::thread_pool work(static_cast<std::size_t>(threads));
    const auto t0 = Clock::now();
    // i is copied because it changes with the loop; job is used by reference and stays valid until
    // the join below.
    for (int i = 0; i < n; ++i) boost::asio::post(work, [&, i] { job(i); });
    // Returns only when all posted jobs are done, so the elapsed time covers the last message too.
    work.join();
    const auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(11s);  // activity writes and statistics flush
    const auto c1 = counters(*rig.pool, rig.statements);
    const double msgs = n;
    std::fprintf(stderr, "%-16s threads=%2d  n=%5d  %8.1f /s", what, threads, n, msgs / secs);
    if (rig.statements)
        std::fprintf(stderr, "  %5.1f statements/msg", static_cast<double>(c1.statements - c0.statements) / msgs);
    // Two transactions are taken off the difference as not belonging to the messages. With 2000
    // messages a difference of 10,002 prints as 5.0.
    std::fprintf(stderr, "  %5.1f transactions/msg\n", static_cast<double>(c1.xacts - c0.xacts - 2) / msgs);
    std::fflush(stderr);
}

void scan_acks(int threads, int n) {
    Rig rig(threads);
    // Created as delivered, the state in which an agent would acknowledge them.
    const auto ids = rig.commands(n, "scan_target", R"({"hostname":"h{n}.bench.test","port":443})",
                                  "delivered");
    timed(rig, "ack scan_target", threads, n, [&](int i) {
        // The ack repeats the host and port of the command's payload: command 7 was stored with
        // h7.bench.test and 443, and its result names the same.
        v1::CommandAck ack{ids[static_cast<std::size_t>(i)], v1::AckStatus::completed,
                           v1::ScanTarget{"h" + std::to_string(i) + ".bench.test", 443}, std::nullopt};
        acks::handle_command_ack(ack, *rig.state, core::AgentId::stored(rig.agent(i)));
    });
}

// Each ack meets a complete set of rows: the renewal points to the command by its id and to the
// serving by target_id, and the serving belongs to the agent that acknowledges. For i=7 these are
// ids[7], sv-7 and agent(7).
void install_acks(int threads, int n) {
    Rig rig(threads);
    const auto ids = rig.commands(
        n, "internal_ca", R"({"domains":["svc-{n}.internal"],"install_path":"/etc/tls/svc-{n}"})",
        "delivered");
    // The fleet asset (hostname record + serving) and the issued renewal per command.
    rig.pool->transaction([&](pqxx::work& tx) {
        for (int i = 0; i < n; ++i) {
            const auto host = "svc-" + std::to_string(i) + ".internal";
            const auto serving = "sv-" + std::to_string(i);
            tx.exec_params("INSERT INTO hostname_records (id, hostname, fleet_state) VALUES "
                           "(gen_random_uuid()::text, $1, 'fleet_managed')",
                           host);
            tx.exec_params("INSERT INTO servings (id, hostname, port, agent_id, agent_status) VALUES "
                           "($1, $2, 443, $3::uuid, 'healthy')",
                           serving, host, rig.agent(i));
            tx.exec_params("INSERT INTO renewals (id, target_id, method, status, started_at, "
                           "command_id, hostname, port) VALUES (gen_random_uuid(), $1, "
                           "'builtin_ca', 'issued', '2026-12-01T00:00:00+00:00', $2::uuid, $3, 443)",
                           serving, ids[static_cast<std::size_t>(i)], host);
        }
    });
    // The results are built before the clock starts, so formatting them does not count as
    // acknowledgement work.
    std::vector<v1::Issuance> results;
    for (int i = 0; i < n; ++i) {
        v1::Issuance r;
        char serial[17];
        // Sixteen hex digits and the terminator fill the 17 bytes exactly. The serials start at
        // 0000000000001000 and differ for every command.
        std::snprintf(serial, sizeof serial, "%016X", 0x1000u + static_cast<unsigned>(i));
        r.serial = serial;
        r.domain = "svc-" + std::to_string(i) + ".internal";
        r.install_path = "/etc/tls/svc-" + std::to_string(i);
        r.not_before = "2026-12-01T00:00:00+00:00";
        r.not_after = "2027-03-01T00:00:00+00:00";
        r.subject = "CN=" + r.domain;
        r.sans = {r.domain};
        char fp[65];
        // Sixty-four digits plus the terminator. Counting from i + 1 gives each certificate a
        // different fingerprint, none of them all zeros.
        std::snprintf(fp, sizeof fp, "%064X", i + 1);
        r.fingerprint_sha256 = "SHA256:" + std::string(fp);
        results.push_back(std::move(r));
    }
    timed(rig, "ack install", threads, n, [&](int i) {
        const auto k = static_cast<std::size_t>(i);
        v1::CommandAck ack{ids[k], v1::AckStatus::completed, results[k], std::nullopt};
        acks::handle_command_ack(ack, *rig.state, core::AgentId::stored(rig.agent(i)));
    });
}

void csr_orders(int threads, int n) {
    Rig rig(threads);
    // Named after the test database, so each run starts with a CA directory of its own.
    const auto dir = std::filesystem::temp_directory_path() / ("bench-csr-" + rig.tdb.name());
    auto ca = ca::BuiltinCA::init_persistent((dir / "ca").string(), kPass, *rig.pool,
                                             "https://ostrel.internal:8443");
    // Must be read before the next line moves the CA into its lock, which leaves ca empty.
    const auto key = ca->order_key();
    rig.state->ca = std::make_shared<ca::CaLock>(std::move(ca));
    rig.state->ca_client =
        std::make_shared<ca::EmbeddedCaClient>((dir / "ca").string(), kPass, rig.state->ca);
    // Gets the order key of the same CA that the state holds, so both sides of an order work with
    // one key.
    rig.state->registration_authority = std::make_shared<ca::RegistrationAuthority>(rig.pool, key);

    // These commands are still pending and their renewals queued, the stage before a certificate
    // exists. The host name is used as the renewal's target_id as well.
    const auto ids = rig.commands(n, "internal_ca", R"({"domains":["svc-{n}.internal"]})", "pending");
    rig.pool->transaction([&](pqxx::work& tx) {
        for (int i = 0; i < n; ++i)
            tx.exec_params("INSERT INTO renewals (id, target_id, method, status, started_at, "
                           "command_id, hostname, port) VALUES (gen_random_uuid(), $1, "
                           "'builtin_ca', 'queued', '2026-12-01T00:00:00+00:00', $2::uuid, $1, 443)",
                           "svc-" + std::to_string(i) + ".internal", ids[static_cast<std::size_t>(i)]);
    });
    // Keys and CSRs are prepared up front: on a real installation that is the agent's work, and
    // key generation would distort the server's rate.
    std::vector<wire::csr::v1::CsrSubmit> submits;
    for (int i = 0; i < n; ++i) {
        auto k = crypto::generate_ec_key(crypto::EcCurve::P256);
        const auto der =
            testsupport::make_csr_der(k.get(), {"svc-" + std::to_string(i) + ".internal"});
        submits.push_back({ids[static_cast<std::size_t>(i)],
                           core::base64_encode(std::span<const std::uint8_t>(der))});
    }
    std::atomic<int> failures{0};
    timed(rig, "csr internal_ca", threads, n, [&](int i) {
        const auto r = api::agent_commands::process_csr_order(*rig.state, rig.agent(i),
                                                              submits[static_cast<std::size_t>(i)]);
        // fetch_add returns the old value, so only the first failure prints its error, whichever
        // thread meets it; the others are just counted. Successful orders never reach the counter.
        if (!r.reply && failures.fetch_add(1) == 0)
            std::fprintf(stderr, "csr %d: %s\n", i, r.error.c_str());
    });
    if (failures) std::fprintf(stderr, "csr failures: %d\n", failures.load());
    // Only after timed has joined its workers, since the jobs use a CA whose files live here.
    std::filesystem::remove_all(dir);
}

// The CA alone, in process: signing a P-256 leaf from an order.
void ca_signing(int threads, int n) {
    auto ca = ca::BuiltinCA::init_with_algo(kPass, ca::KeyAlgorithm::EcdsaP256);
    auto k = crypto::generate_ec_key(crypto::EcCurve::P256);
    // One key and one CSR serve all signings, so the loop measures the order and the leaf, not the
    // making of requests.
    const auto csr = testsupport::make_csr(k.get(), "", {"bench.internal"});
    const auto p = bench::leaf_profile();
    ca::CaLock lock(std::move(ca));
    boost::asio::thread_pool work(static_cast<std::size_t>(threads));
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        boost::asio::post(work, [&] {
            // All work goes through the lock's read side, and the order is created in there too
            // because its key comes from the CA the lock holds.
            lock.read([&](const ca::BuiltinCA& c) {
                auto order = ca::IssuanceOrder::create("", "", p, csr, c.order_key());
                (void)c.issue_from_order(order);
            });
        });
    // The jobs use the lock, the profile and the CSR by reference, so they must all have ended
    // before this function returns.
    work.join();
    const auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::fprintf(stderr, "%-16s threads=%2d  n=%5d  %8.1f /s\n", "ca sign (mem)", threads, n, n / secs);
}

}  // namespace

int main(int argc, char** argv) {
    logging::init();
    if (!testsupport::database_available()) {
        std::fprintf(stderr, "KORVANE_TEST_PG_ADMIN_URL is not set\n");
        return 1;
    }
    const int acks = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int csrs = argc > 2 ? std::atoi(argv[2]) : 500;
    const std::string only = argc > 3 ? argv[3] : "";  // scan, install, csr or ca
    // Every road builds its own rig, so no run sees another's rows. Each call of timed sleeps 22
    // seconds in total, which adds up to at least 132 seconds for three roads at two thread
    // counts.
    for (int threads : {1, 16}) {
        if (only.empty() || only == "scan") scan_acks(threads, acks);
        if (only.empty() || only == "install") install_acks(threads, acks);
        if (only.empty() || only == "csr") csr_orders(threads, csrs);
        // Needs no database and is much quicker per item, so it gets four times the CSR count:
        // 2000 signings by default.
        if (only.empty() || only == "ca") ca_signing(threads, csrs * 4);
    }
    return 0;
}
