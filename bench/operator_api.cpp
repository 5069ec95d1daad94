// The Manage list writer (text and MCP forms) on in-memory pages, and the
// live event stream's fan-out to 100 WebSocket clients over loopback.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dto/text.hpp"
#include "api/ui/event_stream.hpp"
#include "http/io_threads.hpp"
#include "http/websocket.hpp"
#include "support/http_server.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace api::ui::dto;

// Rows as a busy fleet shows them: a main action, two serving Veskos, a
// replica, and every fourth row holding a covered sibling.
ManagePage page_of(std::size_t rows) {
    ManagePage page;
    page.rows.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        ManageRow r;
        // Starting from 100000000000 keeps the last group at twelve digits, as a UUID needs: row 5
        // ends in 100000000005.
        r.fleet_id = "3f2b8c1e-6a2d-4c1b-9a7e-" + std::to_string(100000000000 + i);
        r.hostname = "svc-" + std::to_string(i) + ".shop.example.test";
        r.port = 443;
        // Rows 0, 7, 14 and so on need attention, and the label below uses the same test so that
        // the two agree.
        r.filter_category = i % 7 == 0 ? FilterCategory::attention : FilterCategory::healthy;
        r.state_label = i % 7 == 0 ? "Expires in 12 days" : "Healthy";
        r.score = 92;
        r.cert_not_after = "2027-03-01T10:00:00+00:00";
        r.vesko_name = "web-" + std::to_string(i % 50);
        // The different moduli make the two names drift apart: row 120 is served by web-20 and
        // web-22.
        r.serving_veskos = {"web-" + std::to_string(i % 50), "web-" + std::to_string(i % 49)};
        r.managed = true;
        r.autopilot_enabled = i % 2 == 0;
        r.action = row_action::Mutate{manage_action::Renew{}, "Renew now"};
        r.replicas.push_back({"a1b2c3d4-0000-4000-8000-000000000001", "web-9", "/etc/ssl/svc.pem",
                              manage_domain::replica::ReplicaStateKind::current,
                              "2026-12-01T00:00:00+00:00", std::nullopt, std::nullopt});
        // The sibling is copied while the row's own covered list is still empty, so nesting stops
        // at one level. A page of 10000 rows carries 2500 siblings.
        if (i % 4 == 0) {
            ManageRow c = r;
            c.replicas.clear();
            c.filter_category = FilterCategory::covered;
            c.coverage = CertCoverage::san;
            r.covered.push_back(std::move(c));
        }
        ++page.summary.healthy;
        page.rows.push_back(std::move(r));
    }
    return page;
}

void BM_ManagePageText(benchmark::State& s) {
    const auto page = page_of(static_cast<std::size_t>(s.range(0)));
    // Keeps the size of the last text written; the page does not change between iterations, so one
    // size stands for the run.
    std::size_t bytes = 0;
    for (auto _ : s) {
        auto text = to_text(page);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    s.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ManagePageText)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ManagePageMcpValue(benchmark::State& s) {
    const auto page = page_of(static_cast<std::size_t>(s.range(0)));
    for (auto _ : s) {
        // The value is created and destroyed inside the loop, so the time includes freeing it.
        auto value = to_value(page);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ManagePageMcpValue)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// 100 browsers on the real HTTP block and the event pump; one iteration
// sends `events` dashboard events and waits until every browser read them.
void BM_EventFanOut(benchmark::State& s) {
    const auto clients = static_cast<std::size_t>(s.range(0));
    const int events = static_cast<int>(s.range(1));
    auto channel = std::make_shared<::events::DashboardSender>(::events::make_dashboard_channel());
    http::Router router;
    // A refused handshake returns its response before anything subscribes. Otherwise the
    // subscription is taken before the upgrade response is returned, and the shared pointer
    // carries the receiver into the callback, which moves it into the pump; the callback is
    // therefore good for one run.
    router.get("/events", [channel](http::Request& req) {
        if (auto refused = http::websocket_refusal(req)) return std::move(*refused);
        auto rx = std::make_shared<::events::DashboardReceiver>(channel->subscribe());
        return http::upgrade_response([rx](std::shared_ptr<http::WebSocket> socket) {
            return api::ui::events::pump(std::move(socket), std::move(*rx));
        });
    });
    // Declared before the server, which reaches it through a plain pointer in the options, so that
    // it is destroyed after the server.
    http::IoThreads io(4);
    http::ListenerOptions opts;
    opts.connections = &io;
    testsupport::TestServer server(std::move(router), nullptr, opts);
    std::vector<std::unique_ptr<testsupport::WsClient>> browsers;
    for (std::size_t i = 0; i < clients; ++i)
        browsers.push_back(std::make_unique<testsupport::WsClient>(server.port(), "/events"));
    while (channel->receiver_count() < clients) std::this_thread::yield();

    // Timing starts once the receiver count has reached the number of browsers, since a browser
    // subscribed late would miss events and fail its read below.
    for (auto _ : s) {
        // The whole burst is sent before any reading, then the browsers are drained in turn. With
        // 100 browsers and 200 events that is 20000 reads, and each browser reads exactly as many
        // as were sent, leaving nothing over for the next iteration.
        for (int i = 0; i < events; ++i)
            channel->send(::events::ScanReportReceived{"agent", "svc-" + std::to_string(i)});
        for (auto& b : browsers)
            for (int i = 0; i < events; ++i)
                if (!b->read(std::chrono::seconds(10))) {
                    s.SkipWithError("a browser missed an event");
                    return;
                }
    }
    // kIsRate divides the total by the elapsed time, which UseRealTime makes wall time: 5
    // iterations of 100 browsers and 200 events in one second give 100000 deliveries/s.
    s.counters["deliveries/s"] = benchmark::Counter(
        static_cast<double>(clients) * events * static_cast<double>(s.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventFanOut)->Args({100, 200})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
