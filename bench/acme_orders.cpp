// On-demand DNS-01 orders against pebble: 20 orders from 4 workers on one
// account (they take turns on its lock) and on four accounts; then 16 orders
// of one account and one on each of four others, all handed at once to the
// ACME order dispatch the CSR road uses, which shows whether a saturated
// account holds up the others. Prints orders per minute and the lock-wait
// percentiles (for the mixed case: time from hand-over to the account's
// lock). Needs KORVANE_TEST_PG_ADMIN_URL.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "acme/orders.hpp"
#include "acme/registry.hpp"
#include "acme/rig.hpp"
#include "api/acme_lanes.hpp"
#include "crypto/keys.hpp"
#include "dns_providers/cloudflare.hpp"
#include "support/csr.hpp"
#include "support/database.hpp"
#include "support/pebble.hpp"
#include "support/scoped_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the samples by value, since sorting would otherwise reorder the caller's vector. The rank
// is p times (n - 1), rounded to the nearest index: for 20 samples p=0.5 gives 9.5 + 0.5, index
// 10, and p=0.99 gives 18.81 + 0.5, index 19, the largest. No samples give 0, so a printed 0 can
// also mean that nothing was measured.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A closed loop: a worker takes its next order only when its last one is finished, so at most
// kWorkers orders compete for the account locks at a time. base shifts the host names so that runs
// against the same server order different names.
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
            // One key per worker, made once and reused for each CSR that worker sends.
            auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
            // next++ hands every index to exactly one worker. Each worker stops on its first index
            // past the end, so the counter finishes at kOrders + kWorkers, 24.
            for (int i = next++; i < kOrders; i = next++) {
                // Orders go round the accounts: with four accounts each gets 5 of the 20, with one
                // account they all queue on the same mutex.
                auto& shared = clients[static_cast<std::size_t>(i % accounts)];
                const std::vector<std::string> names = {"o" + std::to_string(base + i) +
                                                        ".example.test"};
                const auto csr = testsupport::make_csr_der(key.get(), names);
                // Read after the CSR is built and just before the lock, so the sample holds only
                // the wait for the account.
                const auto asked = Clock::now();
                // Held until the end of the iteration, so the whole order runs under the account's
                // lock. mu is taken inside it further down; keep that order wherever both are
                // needed.
                std::lock_guard lock(shared->mutex);
                const double waited =
                    std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
                bool ok = true;
                // An exception that left the thread function would end the process. A failed order
                // is counted instead, and still contributes its wait and its share of the printed
                // rate.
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
    // After the joins no worker is left, so failures and waits can be read without mu.
    for (auto& t : workers) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-14s orders=%d failed=%d  %.1f orders/min  lock wait p50=%.0f ms p99=%.0f ms\n",
                label, kOrders, failures, kOrders / secs * 60.0, percentile(waits, 0.5),
                percentile(waits, 0.99));
}

// The CSR road's hand-over of an order to the ACME order dispatch.
void dispatch(const std::string& queue, std::function<void()> fn) {
    api::agent_commands::acme_orders::post(queue, std::move(fn));
}

// An open loop, unlike run: all 20 jobs are handed over without waiting for any of them, and the
// dispatch decides what runs when. The busy account's 16 jobs go in first, so the other accounts'
// jobs always arrive behind them.
void run_mixed(acme::AcmeClientRegistry& registry, const dns_providers::DnsProvider& provider,
               const acme::DnsContext& context, int base) {
    constexpr int kBusy = 16, kOthers = 4;
    struct Job {
        acme::SharedAcmeClientPtr client;
        std::string queue;
        bool busy;
    };
    std::vector<Job> jobs;
    // Client and queue name are derived from the same email and flags, so one account always maps
    // to one queue.
    auto account = [&](const std::string& email) {
        return Job{registry.get_client(email, "pebble", false),
                   "acme:" + acme::composite_account_key(email, "pebble", false), false};
    };
    // Looked up once and copied into 16 jobs, which therefore share one client, one mutex and one
    // queue.
    const auto busy = account("busy@example.test");
    for (int i = 0; i < kBusy; ++i) jobs.push_back({busy.client, busy.queue, true});
    for (int i = 0; i < kOthers; ++i)
        jobs.push_back(account("other" + std::to_string(i) + "@example.test"));

    std::mutex mu;
    std::condition_variable done_cv;
    std::vector<double> busy_waits, other_waits;
    int done = 0, failures = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto job = jobs[i];
        const auto asked = Clock::now();
        // job, asked and i belong to a single loop pass and must be copied. The rest is captured
        // by reference, which holds only because this function does not return before all jobs
        // have reported.
        dispatch(job.queue, [&, job, asked, i] {
            auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
            const std::vector<std::string> names = {
                "m" + std::to_string(base + static_cast<int>(i)) + ".example.test"};
            const auto csr = testsupport::make_csr_der(key.get(), names);
            bool ok = true;
            double waited = 0;
            {
                // The inner scope releases the account before the result is recorded. The wait
                // counts from hand-over, so it includes time in the queue and the making of key
                // and CSR.
                std::lock_guard lock(job.client->mutex);
                waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
                // A failing order must still reach the increment of done, or the wait at the end
                // would never finish.
                try {
                    acme::obtain_dns01_with_csr(job.client->client, provider, csr, names,
                                                {"*.example.test"}, std::nullopt, context);
                } catch (const std::exception& e) {
                    ok = false;
                    std::fprintf(stderr, "order failed: %s\n", e.what());
                }
            }
            std::lock_guard g(mu);
            (job.busy ? busy_waits : other_waits).push_back(waited);
            if (!ok) ++failures;
            ++done;
            // Notified with mu held: the waiting function owns done_cv and cannot get past its
            // wait, and destroy it, until this call is over.
            done_cv.notify_all();
        });
    }
    std::unique_lock lock(mu);
    // The predicate also covers jobs that finished before the wait began. The lock stays held
    // afterwards, so the results below are read under mu.
    done_cv.wait(lock, [&] { return done == kBusy + kOthers; });
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "%-14s orders=%d failed=%d  %.1f orders/min  busy account wait p50=%.0f ms  "
        "other accounts wait p50=%.0f ms p99=%.0f ms\n",
        "16 + 4 others", kBusy + kOthers, failures, (kBusy + kOthers) / secs * 60.0,
        percentile(busy_waits, 0.5), percentile(other_waits, 0.5), percentile(other_waits, 0.99));
}

}  // namespace

int main() {
    if (!testsupport::database_available() || !testsupport::pebble_available()) {
        std::fprintf(stderr, "needs KORVANE_TEST_PG_ADMIN_URL and pebble\n");
        return 1;
    }
    acmetest::PebbleRig rig("bench-passphrase");
    // The bases 0, 100 and 200 leave room for the 20 names of each run without overlap.
    run("one account", 1, *rig.registry, rig.provider, rig.context, 0);
    run("four accounts", 4, *rig.registry, rig.provider, rig.context, 100);
    run_mixed(*rig.registry, rig.provider, rig.context, 200);
    return 0;
}
