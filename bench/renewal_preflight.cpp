// 50 concurrent pre-flights against a silent Vesko, while /health latency
// and the intake's heartbeat latency are measured. Three phases: idle, the
// pre-flights on the long-operation pool, and (for comparison) the same
// pre-flights run on the shared work pool the way a synchronous handler
// would run them. A fourth: 16 endpoint probes of a silent TLS endpoint
// through the stand-in scanner, on the long-operation pool.
//
//   KORVANE_TEST_PG_ADMIN_URL=... bench_renewal_preflight
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "services/probe/probe.hpp"
#include "api/vesko_nats.hpp"
#include "runtime/app_state.hpp"
#include "core/encoding.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/fleet/agents.hpp"
#include "http/health.hpp"
#include "http/server.hpp"
#include "latency.hpp"
#include "nats/client.hpp"
#include "services/long_ops.hpp"
#include "services/renewal_preflight.hpp"
#include "support/agent_simulator.hpp"
#include "support/database.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"
#include "support/tls_endpoint.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

// Runs one statement without a transaction block and returns its first field as text. No row and
// NULL both come back as an empty string, so callers can't tell them apart. An empty `arg` means
// that the statement has no parameter, which is why an empty string can't be bound as $1.
std::string exec1(db::Pool& pool, const std::string& sql, const std::string& arg = "") {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        auto r = arg.empty() ? tx.exec(sql) : tx.exec_params(sql, arg);
        return r.empty() || r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
    });
}

}  // namespace

int main() {
    if (!testsupport::database_available()) {
        std::fprintf(stderr, "KORVANE_TEST_PG_ADMIN_URL is not set\n");
        return 1;
    }
    setenv("KORVANE_LOG", "error", 1);
    logging::init();
    setenv("ACME_EMAIL", "bench@example.test", 1);

    testsupport::TestDatabase tdb;
    auto state = std::make_shared<AppState>();
    state->pool = tdb.pool();
    // the production shape: one work pool of 16 threads for handlers and intake
    state->work = std::make_shared<asio::thread_pool>(16);

    // The name of the test database makes the directory differ between runs that use different
    // databases.
    auto dir = std::filesystem::temp_directory_path() / ("bench-preflight-" + tdb.name());
    testsupport::NatsServer nats(dir, testsupport::free_port());
    nats::ConnectOptions o;
    o.url = nats.url();
    state->nats = nats::Client::connect(o);
    // Started only once the pool, the work pool and the NATS client are in `state`, because the
    // intake gets nothing but that state.
    auto intake = vesko_nats::run(state);

    auto& pool = *state->pool;
    // Inserts an active agent and returns its new UUID. The name doubles as cert_cn, and
    // enrolled_at and last_seen start out equal.
    auto add_agent = [&](const std::string& name) {
        auto id = core::new_uuid_v4();
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) "
                           "VALUES ($1::uuid, $2, $3, $3, 'active', $2)",
                           id, name, core::now_iso());
        });
        return id;
    };
    // Two agents keep load and measurement apart: the pre-flights address the silent one, while
    // heartbeat latency is read from the row of the beating one.
    const auto silent_id = add_agent("silent");
    const auto beat_id = add_agent("beating");
    testsupport::AgentSimulator silent({nats.url(), silent_id});
    testsupport::AgentSimulator beating({nats.url(), beat_id});
    // Read once and shared by reference, so all pre-flights work from this row and must finish
    // before main leaves. The optional is dereferenced directly because the row was inserted just
    // above.
    auto silent_row = *db::agents::get_agent(pool, core::AgentId::stored(silent_id));

    asio::io_context io;
    // Keeps io.run() from returning while no handler is pending. It is released at the end of
    // main.
    auto guard = asio::make_work_guard(io);
    http::Router router;
    router.get("/health", http::liveness_handler);
    // Port 0 lets the system pick a free port. It is read back before the acceptor is moved into
    // the listener.
    auto acceptor = http::bind_listener(io, "127.0.0.1", 0);
    const auto port = acceptor.local_endpoint().port();
    auto listener = http::spawn_listener(io, std::move(acceptor),
                                         std::make_shared<const http::Router>(std::move(router)),
                                         nullptr, *state->work, {.name = "bench"});
    std::vector<std::thread> io_threads;
    for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { io.run(); });

    // Runs both probes side by side for `length`. Each thread appends to its own Latencies and is
    // joined before the return, so the caller reads them without a lock. Both send the next call
    // only after the last one ended: a /health reply of 5 ms gives about 40 samples a second, a
    // reply of 2 s gives a single sample.
    auto measure = [&](std::chrono::seconds length, bench::Latencies& health, bench::Latencies& beat) {
        std::atomic<bool> stop{false};
        std::thread h([&] {
            asio::io_context cio;
            asio::ip::tcp::socket s(cio);
            // One connection serves all samples of a phase, so connecting isn't part of the
            // latency.
            s.connect({asio::ip::make_address("127.0.0.1"), port});
            bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/health", 11};
            req.set(bhttp::field::host, "127.0.0.1");
            // Lives across the loop because a read may leave bytes in it that belong to the next
            // response. The response object, in contrast, must be new for each read.
            boost::beast::flat_buffer buf;
            while (!stop) {
                auto t0 = Clock::now();
                bhttp::write(s, req);
                bhttp::response<bhttp::string_body> res;
                bhttp::read(s, buf, res);
                health.samples.push_back(ms(Clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::thread b([&] {
            while (!stop) {
                // The old value is read before publishing, since a heartbeat stored quickly would
                // otherwise already be in it and the wait below would see no change. The sample
                // covers the way from publish to the changed row, including the polling queries.
                const auto before = exec1(pool, "SELECT last_seen FROM agents WHERE id = $1::uuid", beat_id);
                auto t0 = Clock::now();
                beating.publish("heartbeat", "{}");
                while (!stop && exec1(pool, "SELECT last_seen FROM agents WHERE id = $1::uuid", beat_id) == before)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // A wait ended by `stop` saw no new last_seen, so it gives no sample. A heartbeat
                // still pending when the phase closes is therefore absent from the figures; read
                // them together with the sample count.
                if (!stop) beat.samples.push_back(ms(Clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::this_thread::sleep_for(length);
        stop = true;
        h.join();
        b.join();
    };

    // Occupies the calling thread until the report is there. Only the hostname depends on `i`:
    // variant 0 uses svc-0 to svc-49 and variant 1 svc-100 to svc-149, so the two phases share no
    // hostname.
    auto preflight = [&](int i) {
        services::renewal_preflight::PreflightInputs in;
        in.hostname = "svc-" + std::to_string(i) + ".internal";
        in.port = 443;
        in.issuance_path = "builtin_ca";
        return services::renewal_preflight::run_preflight_with_agent(*state, silent_row, in);
    };
    constexpr int kPreflights = 50;

    std::printf("idle\n");
    {
        bench::Latencies h, b;
        measure(std::chrono::seconds(6), h, b);
        h.print("/health");
        b.print("heartbeat intake");
    }
    for (int variant = 0; variant < 2; ++variant) {
        const bool own_pool = variant == 0;
        std::printf("%d pre-flights on %s\n", kPreflights,
                    own_pool ? "the long-operation pool (32 threads)" : "the shared work pool (16 threads)");
        std::vector<std::future<services::renewal_preflight::PreflightReport>> runs;
        // Taken before the first submission, so time spent queueing counts. On 16 threads the 50
        // pre-flights need four rounds (16 + 16 + 16 + 2), on 32 threads two.
        const auto t0 = Clock::now();
        for (int i = 0; i < kPreflights; ++i) {
            if (own_pool) {
                runs.push_back(services::long_ops::submit([&, i] { return preflight(i + variant * 100); }));
            } else {
                // A packaged_task can't be copied. Through the shared_ptr the posted lambda can
                // be, and the task lives until that lambda has run.
                auto task = std::make_shared<std::packaged_task<services::renewal_preflight::PreflightReport()>>(
                    [&, i] { return preflight(i + variant * 100); });
                runs.push_back(task->get_future());
                asio::post(*state->work, [task] { (*task)(); });
            }
        }
        bench::Latencies h, b;
        // The futures are read only after this window, so the total printed below includes its 12
        // s even if the pre-flights ended sooner.
        measure(std::chrono::seconds(12), h, b);
        int no_ack = 0;
        // Each future can be read only once, and get() rethrows what the pre-flight threw. The
        // loop binds to a data member of the returned report, which keeps the whole temporary
        // alive until the loop ends.
        for (auto& r : runs)
            for (const auto& f : r.get().findings) no_ack += f.code == "preflight_no_ack";
        std::printf("  all done after %.1f s, %d answered preflight_no_ack\n",
                    std::chrono::duration<double>(Clock::now() - t0).count(), no_ack);
        h.print("/health");
        b.print("heartbeat intake");
    }

    // Endpoint probes of a silent endpoint (it accepts and never answers),
    // run on the long-operation pool as every probe caller does.
    {
        setenv("VESKO_PATH", KORVANE_VESKO_BIN, 1);
        testsupport::SilentEndpoint silent_endpoint;
        constexpr int kProbes = 16;
        std::printf("%d endpoint probes of a silent endpoint on the long-operation pool\n",
                    kProbes);
        std::vector<std::future<bool>> probes;
        const auto t0 = Clock::now();
        for (int i = 0; i < kProbes; ++i)
            probes.push_back(services::long_ops::submit([&, i] {
                // Turns an exception into false, so that get() below counts a failed probe instead
                // of ending the benchmark.
                try {
                    probe::probe_target(*state, "silent-" + std::to_string(i) + ".localhost",
                                        silent_endpoint.port());
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            }));
        bench::Latencies h, b;
        measure(std::chrono::seconds(8), h, b);
        int failed = 0;
        for (auto& p : probes) failed += !p.get();
        std::printf("  all done after %.1f s, %d failed as expected\n",
                    std::chrono::duration<double>(Clock::now() - t0).count(), failed);
        h.print("/health");
        b.print("heartbeat intake");
    }

    // The listener is stopped and waited for while the I/O threads still run the context. Only
    // then is the context stopped and its threads joined. The intake goes before the NATS client
    // it was started with, and join() then waits for what is left on the work pool.
    listener.abort();
    listener.wait();
    guard.reset();
    io.stop();
    for (auto& t : io_threads) t.join();
    intake.reset();
    state->nats.reset();
    state->work->join();
    return 0;
}
