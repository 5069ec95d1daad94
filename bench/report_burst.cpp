// A burst of reports against the real binary: while 3,000 reports (ten
// certificates on disk and two scans each) arrive at once, a Vesko's CSR
// requests and the operator's POST /api/ca/token are timed one after the
// other; then their p50 and p99 during the burst against idle, and the
// server's resident memory before, at its peak and a while after.
// Needs KORVANE_TEST_PG_ADMIN_URL and nats-server; run by hand (Release):
//   bench_report_burst [REPORTS=3000] [AGENTS=300] [SETTLE_SECONDS=60]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "nats/client.hpp"
#include "reports.hpp"
#include "support/agent_simulator.hpp"
#include "support/csr.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Fractional milliseconds on the steady clock, which a change of the system time doesn't disturb.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// `n` and the percentiles cover successful calls only; failures are just counted. If no call
// succeeded, the times stay 0, so a row of zeros with n=0 doesn't mean fast replies.
struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t n = 0, failed = 0;
};

// Takes the samples by value because it sorts them. A percentile is the sample at index q * n,
// rounded down: with 20 samples p50 is index 10, the eleventh smallest, and p99 is index 19, the
// largest. With 200 samples p99 is index 198, the second largest.
Figures figures(std::vector<double> ms, std::size_t failed) {
    Figures f;
    f.failed = failed;
    f.n = ms.size();
    // Must come before the lookups: with no samples, size() - 1 would wrap around and back() would
    // have no element.
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = ms.back();
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%-28s n=%5zu  p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  failed %zu\n", what, f.n,
                f.p50, f.p99, f.max, f.failed);
}

// Times one call after the other until `stop`, from its own thread.
class Timer {
  public:
    template <class F>
    void run(std::atomic<bool>& stop, F call) {
        // The thread keeps a reference to `stop` but its own copy of `call`. The flag, and
        // whatever `call` itself captured by reference, must therefore outlive finish().
        thread_ = std::thread([this, &stop, call]() mutable {
            while (!stop) {
                const auto t0 = Clock::now();
                const bool ok = call();
                // Taken before the lock, so that only the call itself is timed.
                const double ms = ms_since(t0);
                std::lock_guard lock(mu_);
                (ok ? ms_ : failed_).push_back(ms);
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    // The caller has to set `stop` first, or join() never returns. It also waits for the call in
    // progress, which may take as long as that call's own timeout. Call it once, after run(),
    // since a thread can be joined only once.
    Figures finish() {
        thread_.join();
        std::lock_guard lock(mu_);
        return figures(ms_, failed_.size());
    }

  private:
    std::thread thread_;
    std::mutex mu_;
    std::vector<double> ms_, failed_;
};

}  // namespace

int main(int argc, char** argv) {
    // The arguments are positional, so giving SETTLE_SECONDS means giving the two before it as
    // well.
    const int reports = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int agents = argc > 2 ? std::atoi(argv[2]) : 300;
    const int settle = argc > 3 ? std::atoi(argv[3]) : 60;

    testsupport::TestDatabase tdb;
    auto pool = tdb.pool();
    const auto dir = std::filesystem::temp_directory_path() / ("bench-burst-" + tdb.name());
    std::filesystem::create_directories(dir);
    testsupport::NatsServer nats(dir / "nats", testsupport::free_port());
    if (!nats.ready()) {
        std::fprintf(stderr, "nats-server did not start: %s\n", nats.log().c_str());
        return 1;
    }
    // The same environment goes to the server and to the create-admin run below, so both work on
    // this test database.
    auto env = testsupport::base_env(tdb.url());
    env["KORVANE_VESKO_NATS_URL"] = nats.url();
    env["APP_SECRET"] = "burst bench app secret";  // enrollment tokens are hashed with it
    const std::string ui = "http://127.0.0.1:" + env.at("KORVANE_UI_PORT");

    // The fleet: agents by SQL, and one pending built-in CA command per CSR
    // the timer may send.
    std::vector<std::string> ids;
    const int csr_commands = 2000;
    std::vector<std::string> commands;
    pool->autocommit([&](pqxx::nontransaction& tx) {
        for (int a = 0; a < agents; ++a) {
            ids.push_back(core::new_uuid_v4());
            tx.exec_params(
                "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn, "
                "scan_interval_running_seconds) VALUES ($1::uuid, $2, canonical_now(), "
                "canonical_now(), 'active', $2, 21600)",
                ids.back(), "a" + std::to_string(a) + ".bench.test");
        }
        // All of these belong to ids[0], the agent in whose name the CSRs are sent. The domain in
        // the payload has to be the name that the CSR with the same index carries. They expire a
        // day from now, well after the end of a normal run.
        for (int i = 0; i < csr_commands; ++i) {
            commands.push_back(core::new_uuid_v4());
            tx.exec_params(
                "INSERT INTO commands (id, agent_id, command, payload, payload_hash, status,"
                " created_at, expires_at) VALUES ($1::uuid, $2::uuid, 'internal_ca', $3, $1,"
                " 'pending', canonical_now(), to_char((now() + interval '1 day') AT TIME ZONE"
                " 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00')",
                commands.back(), ids[0],
                nlohmann::json{{"domains", {"csr" + std::to_string(i) + ".internal"}}}.dump());
        }
    });

    testsupport::OstrelProcess server({}, env);
    if (!server.wait_http(ui + "/health", 120s)) {
        std::fprintf(stderr, "server did not start:\n%s\n", server.output().c_str());
        return 1;
    }
    // An answer from /health doesn't show that the server listens on NATS yet, so this waits for
    // the log line, for at most 600 x 100 ms = 60 s. After that the run goes on either way.
    for (int i = 0; i < 600 && server.output().find("vesko_nats: subscribed") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(100ms);

    // The operator's session.
    const auto pw = dir / "admin-password";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // create-admin reads it. The text must match the password sent at login.
    std::ofstream(pw) << "bench admin password\n";
    const auto made = testsupport::run_ostrel(
        {"create-admin", "--username", "benchadmin", "--password-file", pw.string()}, env, 60s);
    if (made.exit_code != 0) {
        std::fprintf(stderr, "create-admin: %s\n", made.out.c_str());
        return 1;
    }
    testsupport::HttpOptions json_opts;
    json_opts.headers.push_back("Content-Type: application/json");
    const auto login = testsupport::http_request(
        "POST", ui + "/api/auth/login",
        nlohmann::json{{"username", "benchadmin"}, {"password", "bench admin password"}}.dump(),
        json_opts);
    if (login.status != 200) {
        std::fprintf(stderr, "login: %ld %s %s\n", login.status, login.body.c_str(),
                     login.error.c_str());
        return 1;
    }
    const auto set = login.header("set-cookie");
    testsupport::HttpOptions token_opts = json_opts;
    // Keeps just the name=value pair and drops the attributes: `a=b; Path=/` becomes `a=b`.
    // Without a semicolon the whole header is used.
    token_opts.headers.push_back("Cookie: " + set.substr(0, set.find(';')));
    token_opts.timeout_ms = 60000;
    const auto token = [&] {
        const auto r = testsupport::http_request("POST", ui + "/api/ca/token", "", token_opts);
        // Shared by the idle and the burst calls, so only the first failure is printed and a run
        // with many doesn't flood stderr.
        static std::once_flag told;
        if (r.status != 200)
            std::call_once(told, [&] {
                std::fprintf(stderr, "token: %ld %s %s\n", r.status, r.body.c_str(), r.error.c_str());
            });
        return r.status == 200;
    };

    testsupport::AgentSimulator::Options vo;
    vo.url = nats.url();
    vo.agent_id = ids[0];
    vo.subscribe = false;
    testsupport::AgentSimulator vesko(vo);
    // One counter for both phases, so that no command is used twice. The 20 idle calls leave 1,980
    // commands for the burst.
    std::atomic<int> next_command{0};
    const auto csr = [&] {
        const int i = next_command++;
        // Once the commands are used up, a call returns false at once and is counted as failed.
        if (i >= csr_commands) return false;
        // Each call makes a new key and signs its CSR inside the timed section, so the figure
        // holds this client work besides the round trip.
        auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
        const std::string name = "csr" + std::to_string(i) + ".internal";
        const auto der = testsupport::make_csr_der(key.get(), {name});
        const auto reply =
            vesko.request("csr",
                          nlohmann::json{{"command_id", commands[i]},
                                         {"csr_der_base64", core::base64_encode(der)}}
                              .dump(),
                          60s);
        // A missing reply and a reply without a certificate both count as failed.
        return reply && reply->find("cert_pem") != std::string::npos;
    };

    // Idle figures first.
    {
        std::vector<double> c, t;
        std::size_t cf = 0, tf = 0;
        const auto timed = [](auto call, std::vector<double>& ms, std::size_t& failed) {
            const auto t0 = Clock::now();
            if (call())
                ms.push_back(ms_since(t0));
            else
                ++failed;
        };
        // With 20 samples of each kind, the idle p99 is simply the slowest call.
        for (int i = 0; i < 20; ++i) {
            timed(csr, c, cf);
            timed(token, t, tf);
        }
        print("idle: CSR reply", figures(c, cf));
        print("idle: POST /api/ca/token", figures(t, tf));
    }

    std::vector<std::string> bodies;
    // Built before the clock starts, so that making the bodies doesn't slow the publishing.
    // Reports go round the agents: with 3,000 reports and 300 agents, each agent sends ten.
    for (int r = 0; r < reports; ++r) bodies.push_back(bench::report(ids[r % agents], r % agents));
    // The reports are published without a reply, so the growth of this table is what shows that
    // they were ingested.
    const auto scans_stored = [&] {
        return pool->autocommit([](pqxx::nontransaction& tx) {
            return tx.exec("SELECT count(*) FROM scans")[0][0].as<long>();
        });
    };
    const long scans_before = scans_stored();
    // Read after the idle calls, so memory the server took for them belongs to the baseline and
    // not to the burst.
    const long rss_before = server.rss_kib();

    // Declared before the timers, whose threads refer to it.
    std::atomic<bool> stop{false};
    Timer csr_timer, token_timer;
    csr_timer.run(stop, csr);
    token_timer.run(stop, token);
    nats::ConnectOptions po;
    po.url = nats.url();
    // Reports go out over a client of their own, not through the simulator whose CSR requests are
    // being timed.
    auto publisher = nats::Client::connect(po);
    const auto t0 = Clock::now();
    for (int r = 0; r < reports; ++r)
        publisher->publish("korvane.vesko." + ids[r % agents] + ".report", bodies[r]);
    publisher->flush(60s);
    const double published_s = ms_since(t0) / 1000;
    long peak = rss_before;
    // Two scans per report, so 3,000 reports are complete at 6,000 rows above the earlier count.
    const long want = scans_before + 2L * reports;
    // Gives up after 900,000 ms, or 15 minutes; the summary then shows fewer scans than expected.
    // Memory is sampled about every 200 ms, so a shorter spike can go unseen, and the ingest time
    // is no finer than that step.
    while (scans_stored() < want && ms_since(t0) < 900000) {
        peak = std::max(peak, server.rss_kib());
        std::this_thread::sleep_for(200ms);
    }
    const double burst_s = ms_since(t0) / 1000;
    stop = true;
    const auto csr_burst = csr_timer.finish();
    const auto token_burst = token_timer.finish();

    std::printf(
        "burst: %d reports from %d agents published in %.1f s, ingested in %.1f s "
        "(%.0f reports/s; %ld of %ld scans)\n",
        reports, agents, published_s, burst_s, reports / burst_s, scans_stored() - scans_before,
        2L * reports);
    print("burst: CSR reply", csr_burst);
    print("burst: POST /api/ca/token", token_burst);

    // Five rounds of 200 ms make one second, so 60 s are 300 rounds. The peak is still updated
    // here because memory may go on rising after the last scan was stored.
    for (int s = 0; s < settle * 5; ++s) {
        peak = std::max(peak, server.rss_kib());
        std::this_thread::sleep_for(200ms);
    }
    const long after = server.rss_kib();
    // The change is relative to the figure before the burst: from 200 to 250 it prints +25 %. The
    // max() avoids a division by zero when no memory figure was read.
    std::printf("RSS: before %.1f MB, peak %.1f MB, %d s after %.1f MB (%+.0f %% of before)\n",
                rss_before / 1024.0, peak / 1024.0, settle, after / 1024.0,
                100.0 * (after - rss_before) / std::max(1L, rss_before));
    // Fetched after the settling time, so messages logged late are counted too.
    const auto out = server.output();
    std::size_t full = 0;
    for (auto at = out.find("report queue full"); at != std::string::npos;
         at = out.find("report queue full", at + 1))
        ++full;
    std::printf("server said \"report queue full\" %zu time(s); slow-consumer drops: %s\n", full,
                out.find("Slow Consumer") != std::string::npos ? "yes" : "none");
    std::error_code ec;
    // With the error_code, a directory that can't be removed doesn't throw and the run still
    // returns 0.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
