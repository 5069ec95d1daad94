// The MCP endpoint: authenticated tools/list requests over loopback beside
// /health on the same listener, and get_estate beside the Manage read it
// wraps. Needs KORVANE_TEST_PG_ADMIN_URL; run by hand.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/ui/manage/list.hpp"
#include "runtime/app_state.hpp"
#include "db/auth/mcp_tokens.hpp"
#include "estate.hpp"
#include "http/health.hpp"
#include "mcp/tools_manage.hpp"
#include "app/routers.hpp"
#include "support/database.hpp"
#include "support/feed_state.hpp"
#include "support/http_server.hpp"

namespace {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// One database and state per estate size, kept for the process (see
// bench/inventory.cpp for why they are never destroyed).
AppStatePtr state_for(int n) {
    static auto& states = *new std::map<int, AppStatePtr>;
    // Indexing inserts a null pointer for a size not seen before, and the reference lets the later
    // assignment fill that same map entry. A second call with 10000 returns at the next check
    // without filling a database again.
    auto& slot = states[n];
    if (slot) return slot;
    ::setenv("APP_SECRET", "bench app secret", 0);
    // Held by a bare pointer and not deleted here, so the database behind the kept state's pool
    // lasts as long as the process.
    auto* db = new testsupport::TestDatabase();
    // The rows go in first and ANALYZE follows, so the query planner has statistics for the filled
    // tables. With n of 0 no estate is filled, which is enough for the health and tools/list
    // benchmarks.
    db->pool()->autocommit([&](pqxx::nontransaction& tx) {
        if (n > 0) bench::fill_inventory_estate(tx, n);
        tx.exec("ANALYZE");
    });
    slot = std::make_shared<AppState>();
    testsupport::with_activity_feed(*slot, db->pool());
    slot->mcp.enabled = true;
    return slot;
}

// The UI router with /mcp, plus /health for the figure beside it.
class Server : public testsupport::TestServer {
  public:
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1
    // thread, and 32 cores into 8.
    explicit Server(const AppStatePtr& state)
        : TestServer(router(state), nullptr, {.name = "bench"},
                     std::clamp(std::thread::hardware_concurrency(), 1u, 8u)) {}

  private:
    static http::Router router(const AppStatePtr& state) {
        auto r = build_ui_router(state);
        r.get("/health", http::liveness_handler, http::Blocking::never);
        return r;
    }
};

// Sends one request at a time over a single kept-open connection, so the connect is left out of
// the timing and each figure is one full write and read. The request must therefore be one that
// the server does not answer by closing the connection.
template <class Request>
void round_trips(benchmark::State& st, const Request& req, unsigned short port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // Lives across iterations because a read may take in more bytes than one response needs, and
    // the next read must start from them.
    boost::beast::flat_buffer buf;
    for (auto _ : st) {
        bhttp::write(s, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        if (res.result_int() != 200) st.SkipWithError("not 200");
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_Health(benchmark::State& st) {
    Server server(state_for(0));
    // 11 means HTTP/1.1, whose connections stay open by default, as round_trips needs.
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/health", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    round_trips(st, req, server.port());
}
// Wall time is used because the request is handled on other threads while this one waits on the
// socket.
BENCHMARK(BM_Health)->UseRealTime();

void BM_McpToolsList(benchmark::State& st) {
    auto state = state_for(0);
    // Minted before the timed loop, in the same database that the server's state reads, so the
    // bearer header below can be matched there.
    const auto token = db::mcp_tokens::mint_mcp_token(*state->pool, "bench", "the benchmark",
                                                      "bench", "read", std::nullopt)
                           .token;
    Server server(state);
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/mcp", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token);
    req.set(bhttp::field::accept, "application/json, text/event-stream");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    // Sets Content-Length from the body, so it has to come after the body is assigned; without it
    // the server could not tell where the JSON ends.
    req.prepare_payload();
    round_trips(st, req, server.port());
}
BENCHMARK(BM_McpToolsList)->UseRealTime();

// Calls the page builder directly, with no HTTP or login in the figure. Filling the estate happens
// in state_for, ahead of the timed loop.
void BM_ManagePage(benchmark::State& st) {
    auto state = state_for(static_cast<int>(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(
            api::ui::manage::build_manage_page(*state->pool, {}, state->clock->now()));
}
BENCHMARK(BM_ManagePage)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetEstate(benchmark::State& st) {
    auto state = state_for(static_cast<int>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(mcp::tools_manage::get_estate(*state, std::nullopt));
}
// The same sizes as BM_ManagePage, so state_for hands both the same databases and the gap between
// the two figures is the tool's own cost over the read.
BENCHMARK(BM_GetEstate)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
