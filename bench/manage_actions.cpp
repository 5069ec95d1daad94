// Manage-page actions against the real binary on the synthetic estate
// (10,000 and 50,000 endpoints): adopting one endpoint of a 10-name
// certificate (its 9 siblings come along), an add-endpoint with 5 extra
// names, and /health latency while 50 renews wait on a silent Vesko.
// Renewal-group index loads are counted through pg_stat_statements (the
// index's tracked-hostname read), so the server must preload it; without it
// the loads print as n/a.
//
//   KORVANE_TEST_PG_ADMIN_URL=... bench_manage_actions
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "estate.hpp"
#include "latency.hpp"
#include "pg_stats.hpp"
#include "support/agent_simulator.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/nats_server.hpp"
#include "support/ostrel_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

// One answering Vesko, one silent one, a built-in CA profile; a certificate
// for "multi1..multi10.example.org" seen on all ten unmanaged, seen-serving
// endpoints; 50 renew-ready endpoints on the silent Vesko.
constexpr const char* kExtra = R"SQL(
INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES
  (md5('bench-answering')::uuid, 'bench-answering', canonical_now(), canonical_now(), 'active', 'ba'),
  (md5('bench-silent')::uuid, 'bench-silent', canonical_now(), canonical_now(), 'active', 'bs');
INSERT INTO renewal_profiles (id, name, email, issuance_path, delivery_mode)
VALUES (md5('bench-profile')::uuid, 'bench', 'ops@example.test', 'builtin_ca', 'vesko_local');
INSERT INTO hostname_records (id, hostname, fleet_state, proof_state)
SELECT md5('mh' || k)::uuid::text, 'multi' || k || '.example.org', 'fleet_unmanaged', 'served_observed'
FROM generate_series(1, 10) k;
INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at)
SELECT md5('ms' || k)::uuid::text, 'multi' || k || '.example.org', 443,
  md5('bench-answering')::uuid, 'healthy', canonical_now()
FROM generate_series(1, 10) k;
INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial, subject, issuer,
  not_before, not_after, sans)
SELECT 'sha256:' || md5('multi'), 'sha256:' || md5('multi'), 'sha256:' || md5('multi'), 'abcdef',
  'multi1.example.org', 'CN=Bench CA', '2025-01-01T00:00:00.000000+00:00',
  '2099-01-01T00:00:00.000000+00:00',
  (SELECT json_agg('multi' || k || '.example.org' ORDER BY k)::text FROM generate_series(1, 10) k);
INSERT INTO certificate_observations (id, target_id, source, discovered_at, cert_file_path,
  vesko_id, agent_id, identity_key, last_observed_at)
VALUES (md5('mo')::uuid::text, 'tmulti', 'agent_discovery', canonical_now(), '/etc/ssl/multi.pem',
  md5('bench-answering')::uuid::text, md5('bench-answering')::uuid, 'sha256:' || md5('multi'),
  canonical_now());
INSERT INTO hostname_records (id, hostname, fleet_state, proof_state, renewal_policy_id)
SELECT md5('wh' || k)::uuid::text, 'wait' || k || '.example.com', 'fleet_managed', 'served_observed',
  md5('bench-profile')::uuid
FROM generate_series(1, 50) k;
INSERT INTO servings (id, hostname, port, agent_id, agent_status, last_vesko_seen_at)
SELECT md5('ws' || k)::uuid::text, 'wait' || k || '.example.com', 443,
  md5('bench-silent')::uuid, 'healthy', canonical_now()
FROM generate_series(1, 50) k;
)SQL";

std::string one(db::Pool& pool, const std::string& sql) {
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        auto r = tx.exec(sql);
        return r.empty() || r[0][0].is_null() ? std::string() : r[0][0].as<std::string>();
    });
}

// Loads of the renewal-group index so far: each load reads the tracked
// hostnames with exactly this statement, and nothing else does.
std::optional<double> index_loads(db::Pool& pool) {
    return bench::calls_of(pool, std::string("SELECT hostname FROM hostname_records"));
}

std::string loads_text(std::optional<double> before, std::optional<double> after) {
    if (!before || !after) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", *after - *before);
    return buf;
}

class Server {
  public:
    explicit Server(testsupport::TestDatabase& tdb) : pool_(*tdb.pool()) {
        dir_ = fs::temp_directory_path() / ("bench-manage-" + tdb.name());
        fs::create_directories(dir_);
        nats_ = std::make_unique<testsupport::NatsServer>(dir_ / "nats", testsupport::free_port());
        env_ = testsupport::base_env(tdb.url());
        env_["KORVANE_VESKO_NATS_URL"] = nats_->url();
        env_["APP_SECRET"] = "manage actions bench application secret";
        env_["KORVANE_INTERNAL_DOMAINS"] = "example.com";
        env_["KORVANE_LOG"] = "warn";
        const auto password = (dir_ / "password").string();
        std::ofstream(password) << "long enough password\n";
        testsupport::run_ostrel(
            {"create-admin", "--username", "root", "--password-file", password}, env_,
            std::chrono::seconds(60));
        ostrel_ = std::make_unique<testsupport::OstrelProcess>(std::vector<std::string>{}, env_);
        if (!ostrel_->wait_http(url("/health"), std::chrono::seconds(120)))
            throw std::runtime_error("the ostrel did not start: " + ostrel_->output());
        for (int i = 0; i < 200 && ostrel_->output().find("vesko_nats: subscribed") ==
                                       std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto r = call("POST", "/api/auth/login",
                      json{{"username", "root"}, {"password", "long enough password"}}.dump());
        const auto set = r.header("set-cookie");
        cookie_ = set.substr(0, set.find(';'));
        answering_ = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), one(pool_, "SELECT md5('bench-answering')::uuid::text")});
        answering_->on_command([](const json& c) -> std::optional<std::string> {
            if (c.value("command", "") != "renewal_preflight") return std::nullopt;
            return testsupport::AgentSimulator::ack(
                c["id"].get<std::string>(), "completed",
                json{{"type", "preflight"},
                     {"served_reachable", true},
                     {"cert_dirs", {"/etc/tls"}},
                     {"served_cert_files", {"/etc/tls/site/cert.pem"}},
                     {"deploy_hook_present", true}});
        });
        silent_ = std::make_unique<testsupport::AgentSimulator>(
            testsupport::AgentSimulator::Options{nats_->url(), one(pool_, "SELECT md5('bench-silent')::uuid::text")});
        silent_->on_command([](const json&) -> std::optional<std::string> { return std::nullopt; });
    }
    ~Server() {
        answering_.reset();
        silent_.reset();
        ostrel_.reset();
        nats_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + path;
    }
    testsupport::HttpResult call(const std::string& method, const std::string& path,
                                 const std::string& body = {}, long timeout_ms = 120000) const {
        testsupport::HttpOptions o;
        o.timeout_ms = timeout_ms;
        if (!cookie_.empty()) o.headers.push_back("Cookie: " + cookie_);
        if (!body.empty()) o.headers.push_back("Content-Type: application/json");
        return testsupport::http_request(method, url(path), body, o);
    }
    std::string health_url() const {
        return "http://127.0.0.1:" + env_.at("KORVANE_VESKO_REST_PORT") + "/health";
    }

  private:
    db::Pool& pool_;
    fs::path dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<testsupport::NatsServer> nats_;
    std::unique_ptr<testsupport::OstrelProcess> ostrel_;
    std::unique_ptr<testsupport::AgentSimulator> answering_, silent_;
    std::string cookie_;
};

constexpr int kRounds = 3;

void adopt_rounds(Server& server, db::Pool& pool) {
    const auto profile = one(pool, "SELECT md5('bench-profile')::uuid::text");
    const auto fleet_id = one(pool, "SELECT md5('ms1')::uuid::text");
    std::printf("  adopt multi1.example.org (a 10-name certificate)\n");
    for (int r = 0; r < kRounds; ++r) {
        pool.autocommit([](pqxx::nontransaction& tx) {
            tx.exec(
                "UPDATE hostname_records SET fleet_state = 'fleet_unmanaged', renewal_policy_id = "
                "NULL WHERE hostname LIKE 'multi%.example.org'");
        });
        const auto before = index_loads(pool);
        const auto t0 = Clock::now();
        auto res = server.call("POST", "/api/ui/manage/" + fleet_id + "/action",
                               json{{"action", "adopt"}, {"profile_id", profile}}.dump());
        const double took = ms(Clock::now() - t0).count();
        const auto after = index_loads(pool);
        const auto managed = one(pool,
                                 "SELECT count(*) FROM hostname_records WHERE hostname LIKE "
                                 "'multi%.example.org' AND fleet_state = 'fleet_managed'");
        std::printf("    round %d: %ld, %.1f ms, %s managed of 10, index loads %s\n", r + 1,
                    res.status, took, managed.c_str(), loads_text(before, after).c_str());
        if (res.status != 200) std::printf("      %s\n", res.body.c_str());
    }
}

void add_endpoint_rounds(Server& server, db::Pool& pool, int n) {
    const auto profile = one(pool, "SELECT md5('bench-profile')::uuid::text");
    const auto agent = one(pool, "SELECT md5('bench-answering')::uuid::text");
    std::printf("  add-endpoint with 5 extra names\n");
    for (int r = 0; r < kRounds; ++r) {
        const auto base = "add" + std::to_string(n) + "-" + std::to_string(r);
        json extra = json::array();
        for (int k = 1; k <= 5; ++k) extra.push_back(base + "-x" + std::to_string(k) + ".example.com");
        // The previous round's first issuance would hold the Vesko's box.
        pool.autocommit([](pqxx::nontransaction& tx) {
            tx.exec("UPDATE renewals SET status = 'closed' WHERE initiated_by = 'api_add_endpoint'");
        });
        const auto before = index_loads(pool);
        const auto t0 = Clock::now();
        auto res = server.call("POST", "/api/ui/manage/endpoints",
                               json{{"hostname", base + ".example.com"},
                                    {"port", 443},
                                    {"profile_id", profile},
                                    {"agent_id", agent},
                                    {"additional_names", extra}}
                                   .dump());
        const double took = ms(Clock::now() - t0).count();
        const auto after = index_loads(pool);
        std::printf("    round %d: %ld, %.1f ms, index loads %s\n", r + 1, res.status, took,
                    loads_text(before, after).c_str());
        if (res.status != 200) std::printf("      %s\n", res.body.c_str());
    }
}

void health_under_waiting_renews(Server& server, db::Pool& pool) {
    int failed = 0;
    auto sample = [&](std::chrono::seconds length, bench::Latencies& s) {
        const auto end = Clock::now() + length;
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            auto r = testsupport::http_get(server.health_url());
            if (r.status == 200)
                s.samples.push_back(ms(Clock::now() - t0).count());
            else if (++failed == 1)
                std::printf("    /health answered %ld %s%s\n", r.status, r.body.c_str(),
                            r.error.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    std::printf("  /health while 50 renews wait on a silent Vesko\n");
    bench::Latencies idle;
    sample(std::chrono::seconds(3), idle);
    idle.print("idle");

    std::vector<std::string> servings;
    pool.autocommit([&](pqxx::nontransaction& tx) {
        for (const auto& row : tx.exec("SELECT id FROM servings WHERE hostname LIKE "
                                       "'wait%.example.com' ORDER BY hostname"))
            servings.push_back(row[0].as<std::string>());
    });
    const auto preflights_before =
        std::stoi(one(pool, "SELECT count(*) FROM commands WHERE command = 'renewal_preflight'"));
    std::vector<std::future<testsupport::HttpResult>> pending;
    for (const auto& s : servings)
        pending.push_back(std::async(std::launch::async, [&, s] {
            return server.call("POST", "/api/ui/manage/" + s + "/action",
                               json{{"action", "renew"}}.dump());
        }));
    int reached = 0;
    for (int i = 0; i < 400; ++i) {
        reached = std::stoi(
                      one(pool, "SELECT count(*) FROM commands WHERE command = 'renewal_preflight'")) -
                  preflights_before;
        if (reached >= static_cast<int>(servings.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    bench::Latencies loaded;
    sample(std::chrono::seconds(6), loaded);
    std::size_t waiting = 0;
    for (auto& p : pending)
        if (p.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++waiting;
    std::printf("    %d pre-flights sent; %zu renews still waiting after the sampling\n", reached,
                waiting);
    loaded.print("50 renews waiting");
    std::map<std::string, int> answers;
    for (auto& p : pending) {
        const auto r = p.get();
        ++answers[std::to_string(r.status) + " " + r.body.substr(0, 60) + r.error];
    }
    for (const auto& [answer, count] : answers) std::printf("    %dx %s\n", count, answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (!testsupport::database_available()) {
        std::fprintf(stderr, "KORVANE_TEST_PG_ADMIN_URL is not set\n");
        return 1;
    }
    // Estate sizes may be named on the command line.
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 50000};
    for (int n : sizes) {
        const auto t0 = Clock::now();
        auto& tdb = bench::estate_database(n, kExtra);
        std::printf("estate of %d endpoints (filled in %.1f s)\n", n,
                    std::chrono::duration<double>(Clock::now() - t0).count());
        Server server(tdb);
        auto& pool = *tdb.pool();
        const auto idle_before = index_loads(pool);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("  index loads by the idle server in 2 s: %s\n",
                    loads_text(idle_before, index_loads(pool)).c_str());
        adopt_rounds(server, pool);
        add_endpoint_rounds(server, pool, n);
        health_under_waiting_renews(server, pool);
        std::fflush(stdout);
    }
    return 0;
}
