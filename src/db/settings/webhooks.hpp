#pragma once
// The outgoing webhook queue (`webhook_deliveries`). Rows are written by the
// producers as "pending" and moved on by the delivery pass to "retrying",
// "delivered" or "exhausted"; old delivered rows are deleted.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/base/pool.hpp"

namespace db::webhooks {

struct WebhookDeliveryRow {
    std::string id;
    std::string webhook_url;
    std::string event_type;
    std::string payload_json;
    std::string status;
    std::int32_t attempt_count = 0;
    std::int32_t max_attempts = 10;
};

// A "pending" row with 0 attempts of 10, due at `next_retry_at`; created_at
// is `now`.
void insert_webhook_delivery(Exec ex, const std::string& id, const std::string& webhook_url,
                             const std::string& event_type, const std::string& payload_json,
                             const std::string& next_retry_at, const std::string& now);

// Pending or retrying rows due at or before `now`, oldest next_retry_at first.
std::vector<WebhookDeliveryRow> get_pending_webhook_deliveries(Pool& pool, const std::string& now,
                                                               std::int64_t limit);

// The due rows of at most `receivers` receivers (URLs) not named in `busy`
// and not backed off (webhook_receivers.next_attempt_at after `now`), at
// most `per_receiver` of each, oldest next_retry_at first. Receivers take
// turns: the one never attempted, else the one attempted longest ago, first
// (then by their oldest due row).
std::vector<WebhookDeliveryRow> get_due_webhook_deliveries_by_receiver(
    Pool& pool, const std::string& now, const std::vector<std::string>& busy,
    std::int64_t per_receiver, std::int64_t receivers);

// A receiver answered at `now`: it waits for nothing.
void note_webhook_receiver_answered(Pool& pool, const std::string& url, const std::string& now);
// A receiver failed an attempt at `now`; `next_attempt_for(failures)` gives
// the time before which none of its rows is due, from the failures before
// this one since its last answer. Returns that time.
std::string note_webhook_receiver_failed(
    Pool& pool, const std::string& url, const std::string& now,
    const std::function<std::string(std::int32_t failures)>& next_attempt_for);

void mark_webhook_delivered(Pool& pool, const std::string& delivered_at,
                            const std::string& last_attempt_at, const std::string& id);
void mark_webhook_retry(Pool& pool, const std::string& last_error, const std::string& next_retry_at,
                        const std::string& last_attempt_at, const std::string& id);
void mark_webhook_exhausted(Pool& pool, const std::string& last_error,
                            const std::string& last_attempt_at, const std::string& id);
// Ends a row that must not be sent (status "failed"); nothing was attempted.
void mark_webhook_failed(Pool& pool, const std::string& reason, const std::string& id);

// Deletes delivered rows delivered before `cutoff`, and the state of
// receivers last attempted before it that have no row to send; returns how
// many rows.
std::int64_t cleanup_old_webhook_deliveries(Pool& pool, const std::string& cutoff);

}  // namespace db::webhooks
