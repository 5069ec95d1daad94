// GET /api/ui/internal-ca over the synthetic estate (bench/estate.hpp), a
// tenth of its identities issued under the built-in CA's intermediate (the
// key identifier on their observations, a ca_certs row each), through the
// UI listener's real router with a signed-in operator. Reports the time per
// request and, when the server preloads pg_stat_statements, the statements
// per request. Needs KORVANE_TEST_PG_ADMIN_URL; run by hand.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "auth/password.hpp"
#include "auth/rate_limit.hpp"
#include "auth/settings.hpp"
#include "ca/keystore.hpp"
#include "db/auth/auth.hpp"
#include "db/certificates/lineage.hpp"
#include "estate.hpp"
#include "pg_stats.hpp"
#include "app/routers.hpp"
#include "support/database.hpp"
#include "support/test_certs.hpp"

namespace {

// Seeds one database per estate size, signs an operator in, and times the internal CA page, then
// its inventory read and CA rule on their own. estate() does the setup in a fixed order: rows,
// user, router, login, and last the cookie that get_page sends with each request. The finished
// Estate is cached by size and shared by the three benchmarks, so whichever asks first pays for
// the setup, before its timed loop starts.
struct Estate {
    testsupport::TestDatabase* db = nullptr;
    AppStatePtr state;
    http::Router router;
    std::string cookie;
};

// Created on first use and kept for the whole run, so estates of different sizes share one
// intermediate, with the same key identifier and fingerprint.
const testsupport::MadeCert& intermediate() {
    static const auto* c =
        new testsupport::MadeCert(testsupport::make_cert(1, "Korvane Ostrel Intermediate CA"));
    return *c;
}

// Calls the router in process. No connection exists to supply the peer address and listener name,
// so they are set by hand, and e.cookie must already hold the session from estate().
http::Response get_page(Estate& e) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = "/api/ui/internal-ca";
    req.remote_addr = "198.51.100.7";
    req.listener = "ui";
    req.headers.add("cookie", e.cookie);
    return e.router.handle(req);
}

Estate& estate(int n) {
    // Never destroyed: see bench/inventory.cpp.
    static auto& all = *new std::map<int, Estate*>;
    // operator[] inserts a null pointer for a new size, which marks it as not yet built. The
    // reference stays valid when other sizes are added later, because std::map does not move its
    // elements.
    auto& slot = all[n];
    if (slot) return *slot;
    slot = new Estate;
    slot->db = new testsupport::TestDatabase();
    auto pool = slot->db->pool();
    const auto& ca = intermediate();
    const auto leaf = testsupport::make_cert(2, "leaf.corp.internal", &ca);
    pool->autocommit([&](pqxx::nontransaction& tx) {
        bench::fill_inventory_estate(tx, n);
        ca::keystore::upsert_ca_key(tx, "intermediate", std::nullopt, ca.pem, "ecdsa_p256",
                                    ca.fingerprint);
        // Picks the tenth by reading the serial as hex: padded to eight digits, cast to 32 bits,
        // then to an integer. Serial 'f' becomes 0000000f, or 15, and 15 % 10 = 5 selects it; '10'
        // is 16 and is left out. The two statements below repeat this condition and must change
        // with it, or the observations, issuers and ca_certs rows would describe different
        // identities.
        tx.exec_params(
            "UPDATE certificate_observations o SET authority_key_identifier_hex = $1,"
            " serial_der_hex = i.serial FROM cert_identities i"
            " WHERE i.identity_key = o.identity_key AND ('x' || lpad(i.serial, 8, '0'))::bit(32)"
            "::int % 10 = 5",
            ca.ski_hex);
        tx.exec(
            "UPDATE cert_identities SET issuer = 'CN=Korvane Ostrel Intermediate CA'"
            " WHERE ('x' || lpad(serial, 8, '0'))::bit(32)::int % 10 = 5");
        // The id is derived from the serial, so a given serial yields the same id in every build.
        // One leaf PEM is stored in all the rows, while serial, subject and dates come from each
        // identity.
        tx.exec_params(
            "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after)"
            " SELECT md5('ca' || serial), serial, subject, $1, not_before, not_after"
            " FROM cert_identities WHERE ('x' || lpad(serial, 8, '0'))::bit(32)::int % 10 = 5",
            leaf.pem);
        // Refreshes the planner's statistics after the bulk writes, so that the timed queries are
        // not planned from outdated row counts.
        tx.exec("ANALYZE");
    });

    auto& s = *slot;
    s.state = std::make_shared<AppState>();
    s.state->pool = pool;
    s.state->password_hasher = std::make_shared<auth::Argon2Hasher>();
    s.state->auth_settings = std::make_shared<auth::AuthSettings>();
    s.state->login_limiter = std::make_shared<auth::LoginRateLimiter>(1000, 60);
    // The hash comes from the same hasher object that is placed in the state, and the user has to
    // exist before the login below.
    db::auth::create_user_with_role(*pool, "bench",
                                    s.state->password_hasher->hash_password("bench password"),
                                    "auditor", std::nullopt);
    s.router = build_ui_router(s.state);
    http::Request login;
    login.method = "POST";
    login.target = login.path = "/api/auth/login";
    login.remote_addr = "198.51.100.7";
    login.listener = "ui";
    login.body = R"({"username":"bench","password":"bench password"})";
    login.headers.add("content-type", "application/json");
    const auto set = s.router.handle(login).headers.get("Set-Cookie").value_or("");
    // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b". With no ';'
    // the whole value is kept.
    s.cookie = set.substr(0, set.find(';'));
    return s;
}

void BM_InternalCaPage(benchmark::State& state) {
    auto& e = estate(static_cast<int>(state.range(0)));
    std::size_t listed = 0;
    const auto q0 = bench::statements(*e.db->pool());
    std::int64_t requests = 0;
    for (auto _ : state) {
        const auto r = get_page(e);
        if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status)).c_str());
        // Parsing the body happens inside the loop and so counts towards the time per request.
        listed = nlohmann::json::parse(r.body)["certificates"].size();
        ++requests;
    }
    // Either count may be absent, and then the counter is left out. With both, a difference of 42
    // over 5 requests gives (42 - 2) / 5 = 8.
    const auto q1 = bench::statements(*e.db->pool());
    state.counters["listed"] = static_cast<double>(listed);
    // The two statements of the first count itself are not the page's.
    if (q0 && q1) state.counters["statements/request"] = (*q1 - *q0 - 2) / requests;
}

// The page's own reads, apart: the inventory query, then the CA rule over it.
void BM_InventoryRead(benchmark::State& state) {
    auto& e = estate(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(db::certificates::list_certificate_inventory(*e.db->pool()));
}

void BM_CaRule(benchmark::State& state) {
    auto& e = estate(static_cast<int>(state.range(0)));
    // Read once, ahead of both the first count and the loop, so that neither the time nor the
    // statements of this query are charged to the rule.
    const auto inventory = db::certificates::list_certificate_inventory(*e.db->pool());
    const auto q0 = bench::statements(*e.db->pool());
    std::int64_t runs = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db::certificates::issued_by_internal_ca(*e.db->pool(), inventory));
        ++runs;
    }
    const auto q1 = bench::statements(*e.db->pool());
    if (q0 && q1) state.counters["statements/run"] = (*q1 - *q0 - 2) / runs;
}

}  // namespace

BENCHMARK(BM_InventoryRead)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CaRule)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InternalCaPage)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
