#pragma once
// The outgoing webhook queue (`webhook_deliveries`). Rows are written by the
// producers as "pending" and moved on by the delivery pass to "retrying",
// "delivered" or "exhausted"; old delivered rows are deleted.
#include <cstdint>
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

// The due rows of each receiver (URL) not named in `busy`, at most
// `per_receiver` of each, oldest next_retry_at first; receivers ordered by
// their oldest due row.
std::vector<WebhookDeliveryRow> get_due_webhook_deliveries_by_receiver(
    Pool& pool, const std::string& now, const std::vector<std::string>& busy,
    std::int64_t per_receiver);

void mark_webhook_delivered(Pool& pool, const std::string& delivered_at,
                            const std::string& last_attempt_at, const std::string& id);
void mark_webhook_retry(Pool& pool, const std::string& last_error, const std::string& next_retry_at,
                        const std::string& last_attempt_at, const std::string& id);
void mark_webhook_exhausted(Pool& pool, const std::string& last_error,
                            const std::string& last_attempt_at, const std::string& id);
// Ends a row that must not be sent (status "failed"); nothing was attempted.
void mark_webhook_failed(Pool& pool, const std::string& reason, const std::string& id);

// Deletes delivered rows delivered before `cutoff`; returns how many.
std::int64_t cleanup_old_webhook_deliveries(Pool& pool, const std::string& cutoff);

}  // namespace db::webhooks
