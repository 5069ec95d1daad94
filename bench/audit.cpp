// The audit log: insert_audit rows per second, and GET /api/admin/audit on
// the real binary over 1,000,000 rows at limits 1000 and 10000, without a
// filter, with a common event type (1 row in 20) and with a rare one (1 row
// in 10,000); the same statements through db::audit::list_audit_log show how
// much of an answer is the database.
// Run by hand (Release) with KORVANE_TEST_PG_ADMIN_URL pointing at a
// throwaway cluster.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/auth/audit.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;

namespace {

constexpr int kRows = 1'000'000;

// One database holding the million rows and the server on it, made once.
struct Listing {
    testsupport::TestDatabase db;
    std::map<std::string, std::string> env = testsupport::base_env(db.url());
    std::unique_ptr<testsupport::OstrelProcess> server;
    testsupport::HttpOptions session;
    std::string error;

    Listing() {
        // Twenty event types in turn ("admin_login" among them), one row in
        // 10,000 a "ca_rotated"; a second apart, newest last, over ~12 days.
        db.pool()->autocommit([](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at, "
                "policy_version) SELECT gen_random_uuid()::text, CASE WHEN i % 10000 = 0 THEN "
                "'ca_rotated' WHEN i % 20 = 0 THEN 'admin_login' ELSE 'event_' || (i % 20) END, "
                "'user:op' || (i % 50), 'target-' || i, 'detail of row ' || i || ' with some "
                "words to carry', to_char(timestamp '2026-01-01' + i * interval '1 second', "
                "'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00', 'v2' FROM generate_series(1, $1) AS "
                "i",
                kRows);
            tx.exec("ANALYZE audit_log");
        });
        const auto dir = std::filesystem::temp_directory_path() / ("bench-audit-" + db.name());
        std::filesystem::create_directories(dir);
        server = std::make_unique<testsupport::OstrelProcess>(std::vector<std::string>{}, env);
        if (!server->wait_http(url("/health"), 120s)) {
            error = "server did not start: " + server->output();
            return;
        }
        const auto pw = (dir / "password").string();
        std::ofstream(pw) << "bench auditor password\n";
        const auto made = testsupport::run_ostrel(
            {"create-admin", "--username", "bench", "--password-file", pw}, env, 60s);
        std::filesystem::remove_all(dir);
        if (made.exit_code != 0) {
            error = "create-admin: " + made.out;
            return;
        }
        testsupport::HttpOptions json;
        json.headers.push_back("Content-Type: application/json");
        const auto login = testsupport::http_request(
            "POST", url("/api/auth/login"),
            nlohmann::json{{"username", "bench"}, {"password", "bench auditor password"}}.dump(),
            json);
        if (login.status != 200) {
            error = "login: " + login.body + login.error;
            return;
        }
        const auto set = login.header("set-cookie");
        session.headers.push_back("Cookie: " + set.substr(0, set.find(';')));
        session.timeout_ms = 60000;
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + env.at("KORVANE_UI_PORT") + path;
    }
};

Listing* listing(benchmark::State& st) {
    if (!testsupport::database_available()) {
        st.SkipWithError("KORVANE_TEST_PG_ADMIN_URL is not set");
        return nullptr;
    }
    static Listing made;
    if (!made.error.empty()) {
        st.SkipWithError(made.error.c_str());
        return nullptr;
    }
    return &made;
}

// Arg 1: 0 no filter, 1 the common event type, 2 the rare one.
std::optional<std::string> filter_of(std::int64_t arg) {
    if (arg == 1) return "admin_login";
    if (arg == 2) return "ca_rotated";
    return std::nullopt;
}

void BM_InsertAudit(benchmark::State& st) {
    if (!testsupport::database_available()) {
        st.SkipWithError("KORVANE_TEST_PG_ADMIN_URL is not set");
        return;
    }
    static testsupport::TestDatabase db;
    auto pool = db.pool();
    for (auto _ : st) {
        auto id = db::audit::insert_audit(*pool, "admin_login", "user:bench", "target",
                                          "{\"note\":\"bench\"}", "v2");
        benchmark::DoNotOptimize(id);
    }
    st.counters["rows/s"] =
        benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertAudit)->UseRealTime()->Threads(1)->Threads(8);

void BM_ListAuditHttp(benchmark::State& st) {
    auto* l = listing(st);
    if (!l) return;
    std::string path = "/api/admin/audit?limit=" + std::to_string(st.range(0));
    if (const auto f = filter_of(st.range(1))) path += "&event_type=" + *f;
    std::string body;
    for (auto _ : st) {
        auto r = testsupport::http_get(l->url(path), l->session);
        if (r.status != 200) {
            st.SkipWithError(("GET " + path + ": " + r.body + r.error).c_str());
            return;
        }
        body = std::move(r.body);
    }
    // Read outside the timing: the client's parse is not the server's work.
    st.counters["rows"] = nlohmann::json::parse(body)["count"].get<double>();
    st.counters["bytes"] = static_cast<double>(body.size());
}

void BM_ListAuditDb(benchmark::State& st) {
    auto* l = listing(st);
    if (!l) return;
    auto pool = l->db.pool();
    const auto filter = filter_of(st.range(1));
    std::size_t rows = 0;
    for (auto _ : st) {
        const auto got = db::audit::list_audit_log(*pool, filter, std::nullopt, st.range(0));
        rows = got.size();
        benchmark::DoNotOptimize(got);
    }
    st.counters["rows"] = static_cast<double>(rows);
}

void listing_args(benchmark::internal::Benchmark* b) {
    for (const std::int64_t limit : {1000, 10000})
        for (const std::int64_t filter : {0, 1, 2}) b->Args({limit, filter});
    b->ArgNames({"limit", "filter"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}
BENCHMARK(BM_ListAuditHttp)->Apply(listing_args);
BENCHMARK(BM_ListAuditDb)->Apply(listing_args);

}  // namespace

BENCHMARK_MAIN();
