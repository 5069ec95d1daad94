// GET /health through the real listener on 127.0.0.1.
//
//   bench_http_health                 Google Benchmark cases (in-process client)
//   bench_http_health --serve PORT S  serve /health on PORT for S seconds (for wrk)
#include <utility>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/health.hpp"
#include "http/request_log.hpp"
#include "http/server.hpp"
#include "support/http_server.hpp"

namespace {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// Times GET /health at three depths: the router called directly, a round trip on one kept-alive
// loopback connection, and a round trip that also pays for a new connection. All of them use the
// router built here, request-log layer included, so the gaps between the figures come from the
// network path. The socket cases start a Server on port 0 and ask it which port it got. main
// either runs these cases or holds the same kind of server open for an outside load generator.
http::Router health_router() {
    http::Router r;
    r.get("/health", http::liveness_handler);
    r.layer(http::request_log());
    return r;
}

// A listener with one io thread per core (at most 8) and a 4-thread work pool.
class Server : public testsupport::TestServer {
  public:
    // hardware_concurrency() may return 0 when the count is unknown, and the clamp turns that into
    // one thread; 16 cores give 8.
    explicit Server(unsigned short port)
        : TestServer(health_router(), nullptr, {.name = "bench"},
                     std::clamp(std::thread::hardware_concurrency(), 1u, 8u), port) {}
};

void BM_RouterOnly(benchmark::State& state) {
    auto router = health_router();
    for (auto _ : state) {
        // Built anew on each pass, so filling in the request is part of the measured time.
        http::Request req;
        req.method = "GET";
        req.target = "/health";
        req.path = "/health";
        benchmark::DoNotOptimize(router.handle(req));
    }
}
BENCHMARK(BM_RouterOnly);

// One keep-alive connection, one request at a time: latency of a round trip.
void BM_KeepAliveRoundTrip(benchmark::State& state) {
    Server server(0);
    // Only blocking socket calls are made on this context, so run() is never needed.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/health", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    // Lives as long as the connection: a read may take in bytes beyond the current response, and
    // they must still be there for the next read.
    boost::beast::flat_buffer buf;
    for (auto _ : state) {
        bhttp::write(s, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        if (res.result_int() != 200) state.SkipWithError("not 200");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();

// A new connection per request.
void BM_NewConnectionPerRequest(benchmark::State& state) {
    Server server(0);
    asio::io_context io;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/health", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    // Marks the request as the last on its connection, in line with the socket being dropped at
    // the end of each pass.
    req.keep_alive(false);
    for (auto _ : state) {
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        boost::beast::flat_buffer buf;
        bhttp::write(s, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        if (res.result_int() != 200) state.SkipWithError("not 200");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewConnectionPerRequest)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--serve") {
        unsigned short port = argc >= 3 ? static_cast<unsigned short>(std::atoi(argv[2])) : 0;
        int seconds = argc >= 4 ? std::atoi(argv[3]) : 30;
        Server server(port);
        std::printf("serving /health on 127.0.0.1:%u for %d s\n", server.port(), seconds);
        // When stdout is a pipe it is block buffered, so without the flush a waiting script would
        // not see the port until the sleep is over.
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::clamp(seconds, 1, 300)));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
