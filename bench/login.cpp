// One login through the real handler and database, for each password hasher.
// Run by hand with KORVANE_TEST_PG_ADMIN_URL pointing at a throwaway cluster.
#include <benchmark/benchmark.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "api/auth.hpp"
#include "runtime/app_state.hpp"
#include "auth/password.hpp"
#include "auth/rate_limit.hpp"
#include "auth/settings.hpp"
#include "db/auth/auth.hpp"
#include "support/database.hpp"

namespace {

// Times a complete login and a bare password check for the Argon2 and PBKDF2 hashers, so that the
// hashing share of a login can be read off. BM_Login sets up its own database, user and state,
// then calls the handler directly, without a router or socket.
template <class Hasher>
void BM_Login(benchmark::State& st) {
    // Checked before a TestDatabase is constructed; the early return leaves the timed loop
    // unentered.
    if (!testsupport::database_available()) {
        st.SkipWithError("KORVANE_TEST_PG_ADMIN_URL is not set");
        return;
    }
    // Declared before state, so it is destroyed after it and outlasts the state's hold on the
    // pool.
    testsupport::TestDatabase db;
    auto state = std::make_shared<AppState>();
    state->pool = db.pool();
    state->password_hasher = std::make_shared<Hasher>();
    state->auth_settings = std::make_shared<auth::AuthSettings>();
    // Every pass logs in with the same name and address, so a limit within reach would turn later
    // passes into failures.
    state->login_limiter = std::make_shared<auth::LoginRateLimiter>(0xFFFFFFFFu, 60);
    db::auth::create_user_with_role(*state->pool, "bench",
                                    state->password_hasher->hash_password("bench password"),
                                    "admin", std::nullopt);
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/auth/login";
    req.remote_addr = "127.0.0.1";
    req.headers.add("content-type", "application/json");
    req.body = nlohmann::json{{"username", "bench"}, {"password", "bench password"}}.dump();
    for (auto _ : st) {
        auto r = api::auth::login(*state, req);
        if (r.status != 200) st.SkipWithError("login failed");
        benchmark::DoNotOptimize(r);
    }
}

template <class Hasher>
void BM_Verify(benchmark::State& st) {
    const Hasher h;
    // Hashed once outside the loop, leaving only verification in the time.
    const auto stored = h.hash_password("bench password");
    for (auto _ : st) benchmark::DoNotOptimize(h.verify_password("bench password", stored));
}

// Wall time is used because a login waits on the database server, whose work does not appear in
// this process's CPU time.
BENCHMARK_TEMPLATE(BM_Login, auth::Argon2Hasher)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Login, auth::Pbkdf2Hasher)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Verify, auth::Argon2Hasher)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Verify, auth::Pbkdf2Hasher)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
