// The Manage page on the real server, started on the synthetic estate of the
// Manage benchmarks (50,000 endpoints unless sizes are named): how soon
// after start the first GET answers, when the kept estate serves it, how
// long a new host's report and a changed host's report take to reach the
// page, and the process's peak and steady resident memory (VmHWM and VmRSS
// from /proc). Each build named runs on the same database in one run, the
// one before first:
//
//   KORVANE_TEST_PG_ADMIN_URL=... KORVANE_BENCH_BASE_OSTREL_BIN=/path/before
//     bench_manage_server [ENDPOINTS...]
//
// KORVANE_BENCH_MANAGE_DB_URL names an estate filled before (by an earlier
// run, which prints it) instead of filling one; KORVANE_BENCH_AFTER_OSTREL_BIN
// another binary (or a wrapper) instead of this build's.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "db/base/pool.hpp"
#include "estate.hpp"
#include "nats/client.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A memory figure of process `pid` ("VmRSS:", "VmHWM:"), in MB.
long status_mb(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) / 1024;
    return 0;
}

// One scan of `host` on port 443 as a Vesko reports it, its certificate
// told apart by `serial`.
std::string scan_of(const std::string& host, const std::string& serial) {
    return R"({"target":")" + host +
           R"(","port":443,"protocols":[{"version":"TLS 1.3","supported":true}],)"
           R"("ciphers":[{"name":"TLS_AES_128_GCM_SHA256","bits":128,"protocol":"TLS 1.3"}],)"
           R"("findings":[],"certificate":{"subject":")" +
           host + R"(","issuer":"Bench CA","serial":")" + serial + R"(","fingerprint_sha256":")" +
           core::hex_encode("bench-" + host + serial) +
           R"(","not_before":"2026-01-01T00:00:00Z","not_after":"2027-0)" +
           std::to_string(1 + serial.size() % 9) + R"(-01T00:00:00Z","sans":[")" + host +
           R"("],"key_type":"ECDSA","key_size":256,"sig_alg":"ecdsa-with-SHA256","days_to_expiry":200,)"
           R"("chain":[{"subject_dn":"CN=Bench CA","issuer_dn":"CN=Bench Root"}]}})";
}

std::string report_of(const std::string& agent_id, const std::string& scan) {
    return R"({"agent_id":")" + agent_id +
           R"(","hostname":"vesko-2","timestamp":"2026-12-19T00:00:00Z","scan_results":[)" + scan +
           R"(],"local_certs":[],"cert_dirs":["/etc/ssl/bench"],"scan_interval_seconds":21600})";
}

struct Figures {
    double health_s = 0;        // start to /health answering
    double first_get_s = 0;     // the first GET's own time
    double first_get_at_s = 0;  // start to the first GET's answer
    double kept_at_s = -1;      // start to a GET under 0.5 s
    double warm_get_s = 0;
    double new_host_s = -1;  // report to its row on the page
    double changed_host_s = -1;
    long built_mb = 0;                // resident once the kept estate serves
    long gets_mb = 0;                 // after a few whole pages
    long build_peak_mb = 0;           // the peak until then
    long peak_mb = 0, steady_mb = 0;  // the peak while serving, and at the end
};

class Server {
  public:
    Server(const std::string& bin, const std::string& db_url, const std::string& nats_url,
           const fs::path& dir)
        : dir_(dir) {
        env_ = testsupport::base_env(db_url);
        env_["KORVANE_VESKO_NATS_URL"] = nats_url;
        env_["APP_SECRET"] = "manage server bench application secret";
        env_["KORVANE_INTERNAL_DOMAINS"] = "example.com";
        const char* log = std::getenv("KORVANE_BENCH_OSTREL_LOG");
        env_["KORVANE_LOG"] = log && *log ? log : "warn";
        started_ = Clock::now();
        process_ = std::make_unique<testsupport::OstrelProcess>(testsupport::Program{bin},
                                                                std::vector<std::string>{}, env_);
    }
    ~Server() {
        if (process_ && process_->running()) ::kill(process_->pid(), SIGTERM);
        if (process_) process_->wait_exit(30s);
    }
    std::map<std::string, std::string>& env() { return env_; }
    testsupport::OstrelProcess& process() { return *process_; }
    Clock::time_point started() const { return started_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + path;
    }
    std::string health_url() const {
        return "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT") + "/health";
    }
    void login() {
        testsupport::HttpOptions o;
        o.headers.push_back("Content-Type: application/json");
        const auto r = testsupport::http_request(
            "POST", url("/api/auth/login"),
            json{{"username", "root"}, {"password", "long enough password"}}.dump(), o);
        const auto set = r.header("set-cookie");
        cookie_ = set.substr(0, set.find(';'));
        if (cookie_.empty()) throw std::runtime_error("login failed: " + r.body + r.error);
    }
    testsupport::HttpResult get(const std::string& path) const {
        testsupport::HttpOptions o;
        o.timeout_ms = 300000;
        o.headers.push_back("Cookie: " + cookie_);
        return testsupport::http_request("GET", url(path), {}, o);
    }

  private:
    fs::path dir_;
    std::map<std::string, std::string> env_;
    Clock::time_point started_;
    std::unique_ptr<testsupport::OstrelProcess> process_;
    std::string cookie_;
};

// The row of `host` on a page searched for it, as text; none when absent.
std::optional<std::string> row_of(const Server& server, const std::string& host) {
    const auto r = server.get("/api/ui/manage?q=" + host);
    if (r.status != 200) return std::nullopt;
    const auto page = json::parse(r.body, nullptr, false);
    if (!page.is_object() || !page.contains("rows")) return std::nullopt;
    for (const auto& row : page["rows"])
        if (row.value("hostname", "") == host) return row.dump();
    return std::nullopt;
}

// Publishes `report` and waits for `seen` to hold of the host's row; the
// seconds from the publish, or -1 after 60 s.
template <class Seen>
double until_on_page(const Server& server, nats::Client& nats, const std::string& agent_id,
                     const std::string& report, const std::string& host, Seen seen) {
    const auto t0 = Clock::now();
    nats.publish("korvane.vesko." + agent_id + ".report", report);
    nats.flush(10s);
    while (Clock::now() - t0 < 60s) {
        if (seen(row_of(server, host))) return secs(Clock::now() - t0);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

Figures run_build(const std::string& label, const std::string& bin, db::Pool& pool,
                  const std::string& db_url, const std::string& nats_url, const fs::path& dir,
                  int run) {
    Figures f;
    Server server(bin, db_url, nats_url, dir);
    const pid_t pid = server.process().pid();
    if (!server.process().wait_http(server.health_url(), 300s))
        throw std::runtime_error(label +
                                 ": the ostrel did not start: " + server.process().output());
    f.health_s = secs(Clock::now() - server.started());
    // Health answers from the start-up listener before the UI's is bound.
    if (!server.process().wait_http(server.url("/"), 60s))
        throw std::runtime_error(label +
                                 ": the UI listener did not start: " + server.process().output());
    server.login();
    {
        const auto t0 = Clock::now();
        const auto r = server.get("/api/ui/manage");
        f.first_get_s = secs(Clock::now() - t0);
        f.first_get_at_s = secs(Clock::now() - server.started());
        if (r.status != 200)
            throw std::runtime_error(label + ": first GET answered " + std::to_string(r.status));
    }
    // Until the kept estate answers (a page read from scratch takes seconds).
    while (secs(Clock::now() - server.started()) < 300) {
        const auto t0 = Clock::now();
        server.get("/api/ui/manage");
        const double took = secs(Clock::now() - t0);
        if (took < 0.5) {
            f.kept_at_s = secs(Clock::now() - server.started());
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    // Settled: whatever the build left to do in the background is done.
    std::this_thread::sleep_for(5s);
    f.build_peak_mb = status_mb(pid, "VmHWM:");
    f.built_mb = status_mb(pid, "VmRSS:");
    // The peak from here on is the serving's.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    {
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = Clock::now();
            server.get("/api/ui/manage");
            best = std::min(best, secs(Clock::now() - t0));
        }
        f.warm_get_s = best;
    }
    f.gets_mb = status_mb(pid, "VmRSS:");
    // A Vesko of the estate that declares no targets (so its scans record
    // the names they reach) reports a host never seen before, then the
    // same host serving another certificate.
    nats::ConnectOptions o;
    o.url = nats_url;
    auto nats = nats::Client::connect(o);
    const auto agent_id = pool.autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT md5('agent2')::uuid::text")[0][0].as<std::string>();
    });
    const auto host = "fresh" + std::to_string(run) + ".zone1.example.com";
    f.new_host_s = until_on_page(server, *nats, agent_id, report_of(agent_id, scan_of(host, "A1")),
                                 host, [](const std::optional<std::string>& r) { return !!r; });
    std::this_thread::sleep_for(5s);
    const auto before = row_of(server, host);
    f.changed_host_s = until_on_page(
        server, *nats, agent_id, report_of(agent_id, scan_of(host, "B22")), host,
        [&](const std::optional<std::string>& r) { return r && before && *r != *before; });
    for (int i = 0; i < 5; ++i) server.get("/api/ui/manage");
    std::this_thread::sleep_for(2s);
    f.steady_mb = status_mb(pid, "VmRSS:");
    f.peak_mb = status_mb(pid, "VmHWM:");
    // What the server said of its kept estate, when its log is asked for.
    if (const char* log = std::getenv("KORVANE_BENCH_OSTREL_LOG"); log && *log) {
        std::istringstream out(server.process().output());
        for (std::string line; std::getline(out, line);)
            if (line.find("manage estate") != std::string::npos)
                std::printf("  %s\n", line.c_str());
    }
    return f;
}

void print(const std::string& label, const Figures& f) {
    std::printf(
        "%-7s health %6.2f s | first GET %6.2f s (answered %6.2f s after start) | kept estate "
        "serving %6.2f s after start | warm GET %5.0f ms | new host on page %5.2f s | changed "
        "host %5.2f s | RSS: building peak %4ld MB, built %4ld MB, after GETs %4ld MB, serving "
        "peak %4ld MB, steady %4ld MB\n",
        label.c_str(), f.health_s, f.first_get_s, f.first_get_at_s, f.kept_at_s,
        f.warm_get_s * 1000, f.new_host_s, f.changed_host_s, f.build_peak_mb, f.built_mb, f.gets_mb,
        f.peak_mb, f.steady_mb);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (!testsupport::database_available()) {
        std::fprintf(stderr, "KORVANE_TEST_PG_ADMIN_URL is not set\n");
        return 1;
    }
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {50000};
    std::vector<std::pair<std::string, std::string>> builds;
    if (const char* base = std::getenv("KORVANE_BENCH_BASE_OSTREL_BIN"); base && *base)
        builds.emplace_back("before", base);
    const char* after = std::getenv("KORVANE_BENCH_AFTER_OSTREL_BIN");
    builds.emplace_back("after", after && *after ? after : KORVANE_OSTREL_BIN);
    const char* kept_url = std::getenv("KORVANE_BENCH_MANAGE_DB_URL");
    int run = static_cast<int>(::time(nullptr) % 100000) * 10;
    for (int n : sizes) {
        std::string url;
        std::shared_ptr<db::Pool> pool;
        if (kept_url && *kept_url) {
            url = kept_url;
            pool = db::connect(url);
        } else {
            const auto t0 = Clock::now();
            auto& tdb = bench::estate_database(n, bench::kManageExtras);
            url = tdb.url();
            pool = tdb.pool();
            std::printf("estate of %d endpoints filled in %.1f s: %s\n", n, secs(Clock::now() - t0),
                        url.c_str());
        }
        const auto dir = fs::temp_directory_path() / ("bench-manage-server-" + std::to_string(run));
        fs::create_directories(dir);
        testsupport::NatsServer nats(dir / "nats", testsupport::free_port());
        {
            const auto password = (dir / "password").string();
            std::ofstream(password) << "long enough password\n";
            auto env = testsupport::base_env(url);
            testsupport::run_ostrel(
                {"create-admin", "--username", "root", "--password-file", password}, env, 60s);
        }
        std::printf("%d endpoints\n", n);
        for (const auto& [label, bin] : builds)
            print(label, run_build(label, bin, *pool, url, nats.url(), dir, ++run));
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return 0;
}
