/*
 * Sends due webhook rows and records each outcome in the database, which carries retry state from
 * one pass to the next. run_webhook_step turns the watchlist into a secret lookup and hands it to
 * process_pending_webhooks, which groups the rows by URL and lets worker threads run deliver_one
 * on them. The workers share a claim counter, a processed count and the first error, all under one
 * mutex. Old rows are cleaned up at the end of the step, even when loading or delivering failed.
 */
#include "notifications/webhook_delivery.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/settings/webhooks.hpp"
#include "notifications/webhook_secret.hpp"
#include "runtime/config.hpp"

namespace notifications {

namespace {

constexpr std::string_view kTarget = "korvane_ostrel::notifications";

// The outermost text of an error, as recorded in last_error.
std::string outer_message(const std::exception& e) {
    // A core::Error carries a chain of messages, and its front is the outermost one; other
    // exceptions have only what().
    if (auto* err = dynamic_cast<const core::Error*>(&e)) return err->chain().front();
    return e.what();
}

}  // namespace

std::string sign_payload(const std::string& body, const std::string& secret) {
    auto mac = crypto::hmac_sha256(crypto::view(secret), crypto::view(body));
    return core::hex_encode(mac);
}

// Doubles from 5 seconds: a count of 0 gives 5, 3 gives 40 and 9 gives 2560. A negative count is
// treated as 0, since shifting by a negative amount is undefined.
std::int64_t compute_next_retry(std::int32_t attempt_count) {
    if (attempt_count < 0) attempt_count = 0;
    // Returning here also keeps the shift below small, however large the count grows.
    if (attempt_count >= 10) return 3600;  // 5 * 2^10 is already past the cap
    const std::int64_t secs = std::int64_t{5} << attempt_count;
    return secs > 3600 ? 3600 : secs;
}

void send_webhook_raw(const std::string& url, const std::string& body, const std::string& secret,
                      const http_client::ClientOptions& options) {
    // Signed over the same string that is posted below. Reformatting the body between the two
    // steps would make the signature fail at the receiver.
    const auto signature = sign_payload(body, secret);
    http_client::Client client(options);
    auto answer = client.post(
        url, {{"Content-Type", "application/json"}, {kSignatureHeader, signature}}, body);
    if (answer.status >= 200 && answer.status <= 299) {
        logging::info(kTarget, "Webhook delivered", {{"url", config::mask_url(url)}});
        return;
    }
    throw core::Error("Webhook returned HTTP " + std::to_string(answer.status));
}

bool deliver_one(db::Pool& pool, const SecretLookup& lookup, const DeliveryOptions& options,
                 const core::Clock& clock, const db::webhooks::WebhookDeliveryRow& row) {
    const auto secret = lookup(row.webhook_url);
    // A refused secret ends the row without a request. The receiver was not contacted, so its
    // back-off is left alone and the result is true.
    if (!secret.key) {
        db::webhooks::mark_webhook_failed(pool, secret.refusal, row.id);
        logging::error(kTarget, "Webhook delivery not sent",
                       {{"delivery_id", row.id},
                        {"url", config::mask_url(row.webhook_url)},
                        {"reason", secret.refusal}});
        return true;
    }
    std::optional<std::string> failure;
    // Only the send is guarded. Errors from the marking calls further down leave the function, so
    // a database fault is not mistaken for a receiver that failed.
    try {
        send_webhook_raw(row.webhook_url, row.payload_json, *secret.key, options.client);
    } catch (const std::exception& e) {
        failure = outer_message(e);
    }
    // row.attempt_count is the count before this attempt, so the current one is added for the
    // comparison with max_attempts and for the log.
    const auto attempt = row.attempt_count + 1;
    // Read once, after the send, so that the recorded time and both retry times start from the
    // same instant and exclude the time spent waiting for the answer.
    const auto now_tp = clock.now();
    const auto now = core::format_iso(now_tp);
    if (!failure) {
        // The request has already been accepted at this point, so an error thrown by either
        // marking does not mean that the webhook was not received.
        db::webhooks::mark_webhook_delivered(pool, now, now, row.id);
        db::webhooks::note_webhook_receiver_answered(pool, row.webhook_url, now);
        logging::info(kTarget, "Webhook delivery succeeded",
                      {{"delivery_id", row.id}, {"url", config::mask_url(row.webhook_url)}});
        return true;
    }
    // The receiver waits as a whole: its other rows would meet the same fate.
    const auto receiver_next = db::webhooks::note_webhook_receiver_failed(
        pool, row.webhook_url, now, [&](std::int32_t failures) {
            return core::format_iso(now_tp + std::chrono::seconds(compute_next_retry(failures)));
        });
    // With max_attempts 5, a row read with attempt_count 4 makes its fifth attempt here and is
    // exhausted if that fails; one read with 3 is scheduled again.
    if (attempt >= row.max_attempts) {
        db::webhooks::mark_webhook_exhausted(pool, *failure, now, row.id);
        logging::error(kTarget, "Webhook delivery exhausted",
                       {{"delivery_id", row.id},
                        {"url", config::mask_url(row.webhook_url)},
                        {"attempts", attempt},
                        {"receiver_next_attempt", receiver_next},
                        {"error", *failure}});
    } else {
        // Uses the count before this attempt, so the row's first failure waits 5 seconds and its
        // second 10. The receiver's own back-off is worked out separately above from its failure
        // count.
        const auto next =
            core::format_iso(now_tp + std::chrono::seconds(compute_next_retry(row.attempt_count)));
        db::webhooks::mark_webhook_retry(pool, *failure, next, now, row.id);
        logging::warn(kTarget, "Webhook delivery failed, scheduled retry",
                      {{"delivery_id", row.id},
                       {"url", config::mask_url(row.webhook_url)},
                       {"attempt", attempt},
                       {"next_retry", next},
                       {"receiver_next_attempt", receiver_next},
                       {"error", *failure}});
    }
    return false;
}

std::int64_t process_pending_webhooks(db::Pool& pool, const SecretLookup& lookup,
                                      const DeliveryOptions& options) {
    const auto clock = options.clock ? options.clock : core::system_clock();
    auto rows =
        db::webhooks::get_pending_webhook_deliveries(pool, core::now_iso(*clock), kWebhookBatch);
    if (rows.empty()) return 0;
    logging::info(kTarget, "Processing pending webhook deliveries",
                  {{"count", static_cast<std::int64_t>(rows.size())}});

    // One queue per receiver, in the order read: a receiver that holds its
    // request for the whole time-out delays its own later rows only.
    std::vector<std::vector<const db::webhooks::WebhookDeliveryRow*>> receivers;
    std::map<std::string, std::size_t> index;
    for (const auto& row : rows) {
        // The index stored for a new URL is the size before the append, which is the slot
        // emplace_back fills next. Rows for A, B, A thus become queue 0 with two rows and queue 1
        // with one. The queues hold pointers into rows, so rows must not be changed or destroyed
        // until the workers are done.
        const auto [it, fresh] = index.try_emplace(row.webhook_url, receivers.size());
        if (fresh) receivers.emplace_back();
        receivers[it->second].push_back(&row);
    }

    // Guards next_receiver, processed and failed while the workers run. It is not held during
    // deliver_one, otherwise one slow receiver would stall the others.
    std::mutex mu;
    std::size_t next_receiver = 0;
    std::int64_t processed = 0;
    std::exception_ptr failed;  // the first failed marking ends every queue
    const auto work = [&] {
        for (;;) {
            std::size_t mine;
            {
                std::lock_guard lock(mu);
                if (failed || next_receiver == receivers.size()) return;
                // Claims a whole receiver, not a single row. That one worker handles its full
                // queue, which keeps the rows in order and prevents two simultaneous requests to
                // the same URL within a pass.
                mine = next_receiver++;
            }
            for (const auto* row : receivers[mine]) {
                {
                    // Checked again before each row, so an error in another worker stops this
                    // queue at the next row while an attempt already begun runs to its end.
                    std::lock_guard lock(mu);
                    if (failed) return;
                }
                try {
                    deliver_one(pool, lookup, options, *clock, *row);
                } catch (...) {
                    // An exception leaving a thread's function would terminate the process. The
                    // first one is kept for the caller and later ones are dropped.
                    std::lock_guard lock(mu);
                    if (!failed) failed = std::current_exception();
                    return;
                }
                // Counts the row once deliver_one returns, whether it was delivered, refused,
                // rescheduled or exhausted.
                std::lock_guard lock(mu);
                ++processed;
            }
        }
    };
    std::vector<std::thread> workers;
    // The calling thread works too, so the loop starts at 1: three receivers need two extra
    // threads, and a single receiver needs none.
    const auto count = std::min(receivers.size(), kWebhookReceiversAtOnce);
    for (std::size_t i = 1; i < count; ++i) workers.emplace_back(work);
    work();
    // The workers use this function's locals by reference, so they must all end before it returns
    // or rethrows. After the joins, failed and processed can be read without the lock.
    for (auto& t : workers) t.join();
    if (failed) std::rethrow_exception(failed);
    return processed;
}

std::int64_t cleanup_deliveries(db::Pool& pool, std::int64_t retention_days,
                                const core::Clock& clock) {
    // A retention of 30 days puts the cutoff 2,592,000 seconds before the clock's current time.
    const auto cutoff =
        core::format_iso(clock.now() - std::chrono::seconds(retention_days * 86400));
    const auto deleted = db::webhooks::cleanup_old_webhook_deliveries(pool, cutoff);
    if (deleted > 0)
        logging::info(kTarget, "Cleaned up old webhook deliveries",
                      {{"deleted", deleted}, {"retention_days", retention_days}});
    return deleted;
}

SecretLookup build_secret_lookup(const std::vector<db::watchlist::WatchlistRow>& entries,
                                 const std::string& ca_passphrase) {
    // Held by shared_ptr so that copies of the returned function share one map. Nothing changes it
    // after the build, which lets the delivery workers look up secrets at the same time without a
    // lock.
    auto secrets = std::make_shared<std::map<std::string, WebhookSecret>>();
    for (const auto& e : entries) {
        if (!e.webhook_url) continue;
        WebhookSecret secret{std::string()};
        if (e.webhook_secret && !e.webhook_secret->empty()) {
            try {
                secret = WebhookSecret(open_webhook_secret(ca_passphrase, *e.webhook_secret));
            } catch (const std::exception& ex) {
                logging::error(kTarget, "Webhook secret could not be opened; not sending",
                               {{"watchlist_id", e.id}, {"error", ex.what()}});
                // The entry stays in the map as a refusal, so its deliveries fail with this reason
                // and not with the one for an unknown URL.
                secret = WebhookSecret::refused(kSecretUnopenable);
            }
        }
        secrets->insert_or_assign(*e.webhook_url, std::move(secret));
    }
    return [secrets](const std::string& url) {
        auto it = secrets->find(url);
        return it == secrets->end() ? WebhookSecret::refused(kNoWatchlistEntry) : it->second;
    };
}

void run_webhook_step(db::Pool& pool, const std::string& ca_passphrase,
                      const DeliveryOptions& options) {
    const auto clock = options.clock ? options.clock : core::system_clock();
    try {
        auto entries = db::watchlist::list_watchlist(pool);
        auto lookup = build_secret_lookup(entries, ca_passphrase);
        // The inner try separates a failed delivery pass from a watchlist that could not be
        // loaded, so each gets its own log line.
        try {
            auto processed = process_pending_webhooks(pool, lookup, options);
            if (processed > 0)
                logging::info(kTarget, "Processed pending webhook deliveries",
                              {{"processed", processed}});
        } catch (const std::exception& e) {
            logging::error(kTarget, "Failed to process webhook deliveries", {{"error", e.what()}});
        }
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to load watchlist for webhook processing",
                       {{"error", e.what()}});
    }
    // A try of its own lets the cleanup run after either failure above and keeps its own errors
    // from reaching the caller.
    try {
        cleanup_deliveries(pool, kRetentionDays, *clock);
    } catch (const std::exception& e) {
        logging::error(kTarget, "Failed to clean up old webhook deliveries", {{"error", e.what()}});
    }
}

}  // namespace notifications
