/*
 * Sends due webhook deliveries in passes: a pass reads due rows for receivers without a worker,
 * groups them by URL and gives each group to a detached thread. The mutex-guarded set of busy URLs
 * ties the two sides together. A pass adds a URL before it starts the worker, and the worker
 * removes it at its end and signals the condition variable. The destructor waits on that signal
 * until the set is empty.
 */
#include "notifications/webhook_sender.hpp"

#include <map>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "db/settings/webhooks.hpp"
#include "runtime/config.hpp"

namespace notifications {

namespace {
constexpr std::string_view kTarget = "korvane_ostrel::notifications";
}

WebhookSender::WebhookSender(db::Pool& pool, std::string ca_passphrase, DeliveryOptions options)
    : pool_(pool), ca_passphrase_(std::move(ca_passphrase)), options_(std::move(options)) {}

WebhookSender::~WebhookSender() {
    // Detached threads cannot be joined, and they use the pool by reference, so the pool must stay
    // alive until this wait returns.
    wait_idle();
}

void WebhookSender::wait_idle() {
    std::unique_lock lock(shared_->mu);
    // The set is tested under the mutex that workers hold while erasing, so a worker ending just
    // before the wait is not missed.
    shared_->idle.wait(lock, [&] { return shared_->busy.empty(); });
}

std::size_t WebhookSender::run_pass() {
    const auto clock = options_.clock ? options_.clock : core::system_clock();
    std::vector<std::string> busy;
    std::size_t free = 0;
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->busy.size() >= kWebhookReceiversAtOnce) return 0;
        // Working from a copy lets the query below run without the lock, so ending workers are not
        // held up by the database.
        busy.assign(shared_->busy.begin(), shared_->busy.end());
        // Cannot wrap below zero because of the return above: with a limit of 8 and 3 busy
        // receivers, 5 are asked for.
        free = kWebhookReceiversAtOnce - shared_->busy.size();
    }
    std::vector<db::webhooks::WebhookDeliveryRow> rows;
    try {
        rows = db::webhooks::get_due_webhook_deliveries_by_receiver(
            pool_, core::now_iso(*clock), busy, kWebhookBatch, static_cast<std::int64_t>(free));
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to process webhook deliveries",
                       {{"error", core::outermost_message(e)}});
        return 0;
    }
    if (rows.empty()) return 0;
    SecretLookup lookup;
    try {
        lookup = build_secret_lookup(db::watchlist::list_watchlist(pool_), ca_passphrase_);
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to load watchlist for webhook processing",
                       {{"error", core::outermost_message(e)}});
        return 0;
    }

    // Rows come grouped by receiver, in turn: the one attempted longest ago first.
    std::vector<std::pair<std::string, std::vector<db::webhooks::WebhookDeliveryRow>>> receivers;
    for (auto& row : rows) {
        // Compares with the last group alone, so it relies on a receiver's rows being adjacent:
        // URLs A, A, B give two groups.
        if (receivers.empty() || receivers.back().first != row.webhook_url)
            receivers.emplace_back(row.webhook_url,
                                   std::vector<db::webhooks::WebhookDeliveryRow>{});
        receivers.back().second.push_back(std::move(row));
    }
    std::size_t started = 0, queued = 0;
    for (auto& [url, mine] : receivers) {
        {
            std::lock_guard lock(shared_->mu);
            if (shared_->busy.size() >= kWebhookReceiversAtOnce) break;
            // The insert is both the test and the claim; a URL already in the set keeps its one
            // worker, and this group is left out of the pass.
            if (!shared_->busy.insert(url).second) continue;
        }
        ++started;
        queued += mine.size();
        std::thread([shared = shared_, &pool = pool_, lookup, options = options_, clock, url = url,
                     mine = std::move(mine)] {
            try {
                for (const auto& row : mine)
                    if (!deliver_one(pool, lookup, options, *clock, row)) break;
            } catch (const std::exception& e) {
                logging::error(
                    kTarget, "Failed to process webhook deliveries",
                    {{"url", config::mask_url(url)}, {"error", core::outermost_message(e)}});
            }
            std::lock_guard lock(shared->mu);
            // Also reached after a caught exception, so a receiver whose worker failed can be
            // taken by a later pass.
            shared->busy.erase(url);
            shared->idle.notify_all();
        }).detach();
    }
    if (started > 0)
        logging::info(kTarget, "Processing pending webhook deliveries",
                      {{"count", queued}, {"receivers", started}});
    return started;
}

}  // namespace notifications
