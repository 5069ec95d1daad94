// Hot paths of the activity feed and webhook delivery, against the real
// database of KORVANE_TEST_PG_ADMIN_URL and a local HTTP receiver.
#include <benchmark/benchmark.h>

#include "activity/activity.hpp"
#include "db/settings/webhooks.hpp"
#include "notifications/webhook_delivery.hpp"
#include "support/database.hpp"
#include "support/http_receiver.hpp"

namespace {

void BM_EmitEvent(benchmark::State& state) {
    if (!testsupport::database_available()) {
        state.SkipWithError("KORVANE_TEST_PG_ADMIN_URL is not set");
        return;
    }
    testsupport::TestDatabase tdb;
    auto dashboard = events::make_dashboard_channel();
    // Subscribed before the first event, so each emit has a receiver on the dashboard channel.
    auto rx = dashboard.subscribe();
    auto hub = activity::ActivityHub::create(tdb.pool(), dashboard);
    for (auto _ : state) {
        hub->emit_event(activity::Severity::Info, activity::EventCategory::Scan, "scan received",
                        std::string("a.example"), std::nullopt,
                        nlohmann::ordered_json{{"port", 443}});
        // Empties the subscription on every pass so that events do not pile up over a long run;
        // the cost of receiving is part of the measured time.
        while (rx.try_recv().status == core::RecvStatus::value) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitEvent)->Unit(benchmark::kMicrosecond);

void BM_WebhookPassOf50(benchmark::State& state) {
    if (!testsupport::database_available()) {
        state.SkipWithError("KORVANE_TEST_PG_ADMIN_URL is not set");
        return;
    }
    testsupport::TestDatabase tdb;
    testsupport::Receiver receiver(200);
    auto& pool = *tdb.pool();
    auto lookup = [](const std::string&) { return std::string("bench-secret"); };
    int batch = 0;
    for (auto _ : state) {
        // Filling the queue is setup and stays off the clock; only the delivery pass is timed.
        state.PauseTiming();
        // The batch number keeps delivery ids distinct across iterations: b0-0 to b0-49, then b1-0
        // and so on.
        for (int i = 0; i < 50; ++i)
            db::webhooks::insert_webhook_delivery(
                pool, "b" + std::to_string(batch) + "-" + std::to_string(i), receiver.url(),
                "deployment.verified", R"({"event":"deployment.verified","n":1})",
                "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00");
        ++batch;
        state.ResumeTiming();
        auto processed = notifications::process_pending_webhooks(pool, lookup);
        // The items figure assumes 50 deliveries per pass, so a pass that handled more or fewer
        // invalidates the run instead of skewing the rate.
        if (processed != 50) state.SkipWithError("pass did not take 50 rows");
    }
    // One iteration counts as 50 items, which makes the reported rate deliveries per second and
    // not passes per second.
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_WebhookPassOf50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
