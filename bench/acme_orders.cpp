// On-demand DNS-01 orders against pebble: 20 orders from 4 workers on one
// account (they take turns on its lock) and on four accounts. Prints orders
// per minute and the lock-wait percentiles. Needs KORVANE_TEST_PG_ADMIN_URL.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "acme/rig.hpp"
#include "acme/orders.hpp"
#include "acme/registry.hpp"
#include "crypto/keys.hpp"
#include "dns_providers/cloudflare.hpp"
#include "support/csr.hpp"
#include "support/database.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void run(const char* label, int accounts, acme::AcmeClientRegistry& registry,
         const dns_providers::DnsProvider& provider, const acme::DnsContext& context, int base) {
    constexpr int kOrders = 20, kWorkers = 4;
    std::vector<acme::SharedAcmeClientPtr> clients;
    for (int a = 0; a < accounts; ++a)
        clients.push_back(registry.get_client("bench" + std::to_string(a) + "@example.test",
                                              "pebble", false));
    std::atomic<int> next{0};
    std::mutex mu;
    std::vector<double> waits;
    int failures = 0;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
            for (int i = next++; i < kOrders; i = next++) {
                auto& shared = clients[static_cast<std::size_t>(i % accounts)];
                const std::vector<std::string> names = {"o" + std::to_string(base + i) +
                                                        ".example.test"};
                const auto csr = testsupport::make_csr_der(key.get(), names);
                const auto asked = Clock::now();
                std::lock_guard lock(shared->mutex);
                const double waited =
                    std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
                bool ok = true;
                try {
                    acme::obtain_dns01_with_csr(shared->client, provider, csr, names,
                                                {"*.example.test"}, std::nullopt, context);
                } catch (const std::exception& e) {
                    ok = false;
                    std::fprintf(stderr, "order failed: %s\n", e.what());
                }
                std::lock_guard g(mu);
                waits.push_back(waited);
                if (!ok) ++failures;
            }
        });
    for (auto& t : workers) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-14s orders=%d failed=%d  %.1f orders/min  lock wait p50=%.0f ms p99=%.0f ms\n",
                label, kOrders, failures, kOrders / secs * 60.0, percentile(waits, 0.5),
                percentile(waits, 0.99));
}

}  // namespace

int main() {
    if (!testsupport::database_available() || !testsupport::pebble_available()) {
        std::fprintf(stderr, "needs KORVANE_TEST_PG_ADMIN_URL and pebble\n");
        return 1;
    }
    acmetest::PebbleRig rig("bench-passphrase");
    run("one account", 1, *rig.registry, rig.provider, rig.context, 0);
    run("four accounts", 4, *rig.registry, rig.provider, rig.context, 100);
    return 0;
}
