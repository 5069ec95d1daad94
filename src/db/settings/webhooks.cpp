/*
 * Stores outgoing webhook deliveries and, in a second table, how each receiving URL has been
 * answering. A delivery is inserted as pending, picked up by one of the two due queries and then
 * moved on by a mark function; a retry brings it back to those queries at its new time. The
 * receiver notes feed the per-receiver query: a failure pushes the URL's next attempt into the
 * future, an answer clears that. The two tables are joined by URL alone, and marking a delivery
 * does not touch its receiver, so an attempt is recorded with separate calls.
 */
#include "db/settings/webhooks.hpp"

#include "core/error.hpp"
#include "db/base/store_support.hpp"

namespace db::webhooks {

namespace {
// Reads columns by name, so the two due queries can select different lists as long as both contain
// these seven columns. A NULL in one of them throws, since none is read as optional.
std::vector<WebhookDeliveryRow> delivery_rows(const pqxx::result& rows) {
    std::vector<WebhookDeliveryRow> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        WebhookDeliveryRow d;
        d.id = r["id"].as<std::string>();
        d.webhook_url = r["webhook_url"].as<std::string>();
        d.event_type = r["event_type"].as<std::string>();
        d.payload_json = r["payload_json"].as<std::string>();
        d.status = r["status"].as<std::string>();
        d.attempt_count = r["attempt_count"].as<std::int32_t>();
        d.max_attempts = r["max_attempts"].as<std::int32_t>();
        out.push_back(std::move(d));
    }
    return out;
}
}  // namespace

// The arguments follow the column list, with next_retry_at before now. Passing the same time for
// both makes the row due at once.
void insert_webhook_delivery(Exec ex, const std::string& id, const std::string& webhook_url,
                             const std::string& event_type, const std::string& payload_json,
                             const std::string& next_retry_at, const std::string& now) {
    core::with_context("insert_webhook_delivery", [&] {
        ex.run([&](pqxx::transaction_base& tx) {
            tx.exec_params(
                "INSERT INTO webhook_deliveries (id, webhook_url, event_type, payload_json, "
                "status, attempt_count, max_attempts, next_retry_at, created_at) "
                "VALUES ($1, $2, $3, $4, 'pending', 0, 10, $5, $6)",
                id, webhook_url, event_type, payload_json, next_retry_at, now);
        });
    });
}

// Looks at the delivery rows only: a receiver that is backed off still has its rows returned here,
// unlike in the per-receiver query.
std::vector<WebhookDeliveryRow> get_pending_webhook_deliveries(Pool& pool, const std::string& now,
                                                               std::int64_t limit) {
    return core::with_context("get_pending_webhook_deliveries", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            auto rows = tx.exec_params(
                "SELECT id, webhook_url, event_type, payload_json, status, attempt_count, "
                "max_attempts, last_attempt_at, next_retry_at, last_error, created_at, "
                "delivered_at FROM webhook_deliveries "
                "WHERE status IN ('pending', 'retrying') AND next_retry_at <= $1 "
                "ORDER BY next_retry_at ASC LIMIT $2",
                now, limit);
            return delivery_rows(rows);
        });
    });
}

std::vector<WebhookDeliveryRow> get_due_webhook_deliveries_by_receiver(
    Pool& pool, const std::string& now, const std::vector<std::string>& busy,
    std::int64_t per_receiver, std::int64_t receivers) {
    return core::with_context("get_due_webhook_deliveries_by_receiver", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // "due" finds the receivers with something to send, "picked" drops the backed-off ones
            // and limits their number, and the lateral join fetches each one's oldest rows. With
            // per_receiver 2 and receivers 3 at most 6 rows come back, however long one receiver's
            // queue is. The left join keeps receivers without a state row; their NULL times count
            // as not backed off and sort first. The last ORDER BY repeats the receiver order
            // because a join does not promise to keep it.
            auto rows = tx.exec_params(
                "WITH due AS (SELECT webhook_url, min(next_retry_at) AS first_due "
                "FROM webhook_deliveries WHERE status IN ('pending', 'retrying') "
                "AND next_retry_at <= $1 AND NOT (webhook_url = ANY($2::text[])) "
                "GROUP BY webhook_url), "
                "picked AS (SELECT due.webhook_url, due.first_due, r.last_attempt_at "
                "FROM due LEFT JOIN webhook_receivers r ON r.webhook_url = due.webhook_url "
                "WHERE r.next_attempt_at IS NULL OR r.next_attempt_at <= $1 "
                "ORDER BY r.last_attempt_at NULLS FIRST, due.first_due, due.webhook_url "
                "LIMIT $4) "
                "SELECT d.id, d.webhook_url, d.event_type, d.payload_json, d.status, "
                "d.attempt_count, d.max_attempts FROM picked p CROSS JOIN LATERAL ("
                "SELECT * FROM webhook_deliveries w WHERE w.webhook_url = p.webhook_url "
                "AND w.status IN ('pending', 'retrying') AND w.next_retry_at <= $1 "
                "ORDER BY w.next_retry_at, w.id LIMIT $3) d "
                "ORDER BY p.last_attempt_at NULLS FIRST, p.first_due, p.webhook_url, "
                "d.next_retry_at, d.id",
                now, store_support::text_array(busy), per_receiver, receivers);
            return delivery_rows(rows);
        });
    });
}

void note_webhook_receiver_answered(Pool& pool, const std::string& url, const std::string& now) {
    core::with_context("note_webhook_receiver_answered", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // Setting next_attempt_at to now rather than to a later time lets the receiver pass
            // the "<= now" test in the very next pass. Zeroing failures makes the next failure
            // count as the first again.
            tx.exec_params(
                "INSERT INTO webhook_receivers (webhook_url, failures, last_attempt_at, "
                "next_attempt_at) VALUES ($1, 0, $2, $2) ON CONFLICT (webhook_url) DO UPDATE "
                "SET failures = 0, last_attempt_at = $2, next_attempt_at = $2",
                url, now);
        });
    });
}

std::string note_webhook_receiver_failed(
    Pool& pool, const std::string& url, const std::string& now,
    const std::function<std::string(std::int32_t failures)>& next_attempt_for) {
    return core::with_context("note_webhook_receiver_failed", [&] {
        // Both statements share one transaction, so other sessions never see the raised count
        // beside the old waiting time. The upsert also locks the receiver's row, which makes two
        // failures of the same URL count one after the other. The callback runs while that lock is
        // held, so it should be quick.
        return pool.transaction([&](pqxx::work& tx) {
            const auto r = tx.exec_params(
                "INSERT INTO webhook_receivers (webhook_url, failures, last_attempt_at, "
                "next_attempt_at) VALUES ($1, 1, $2, $2) ON CONFLICT (webhook_url) DO UPDATE "
                "SET failures = webhook_receivers.failures + 1, last_attempt_at = $2 "
                "RETURNING failures",
                url, now);
            // RETURNING gives the count including this failure, while the callback expects the
            // earlier ones: a first failure returns 1 and passes 0, a third returns 3 and passes
            // 2.
            const auto next = next_attempt_for(r[0][0].as<std::int32_t>() - 1);
            tx.exec_params(
                "UPDATE webhook_receivers SET next_attempt_at = $2 WHERE webhook_url = $1", url,
                next);
            return next;
        });
    });
}

void mark_webhook_delivered(Pool& pool, const std::string& delivered_at,
                            const std::string& last_attempt_at, const std::string& id) {
    core::with_context("mark_webhook_delivered", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // The attempt is counted in SQL, so the caller needs no current count. An id that
            // matches no row changes nothing and raises no error.
            tx.exec_params(
                "UPDATE webhook_deliveries SET status = 'delivered', delivered_at = $1, "
                "attempt_count = attempt_count + 1, last_attempt_at = $2 WHERE id = $3",
                delivered_at, last_attempt_at, id);
        });
    });
}

void mark_webhook_retry(Pool& pool, const std::string& last_error, const std::string& next_retry_at,
                        const std::string& last_attempt_at, const std::string& id) {
    core::with_context("mark_webhook_retry", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // "retrying" together with the new next_retry_at is what makes the due queries find
            // the row again. max_attempts is not compared here; the caller chooses between this
            // and mark_webhook_exhausted.
            tx.exec_params(
                "UPDATE webhook_deliveries SET status = 'retrying', last_error = $1, "
                "next_retry_at = $2, attempt_count = attempt_count + 1, last_attempt_at = $3 "
                "WHERE id = $4",
                last_error, next_retry_at, last_attempt_at, id);
        });
    });
}

void mark_webhook_failed(Pool& pool, const std::string& reason, const std::string& id) {
    core::with_context("mark_webhook_failed", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // attempt_count and last_attempt_at stay as they were. The due queries do not select
            // "failed", so the row is final.
            tx.exec_params(
                "UPDATE webhook_deliveries SET status = 'failed', last_error = $1 WHERE id = $2",
                reason, id);
        });
    });
}

void mark_webhook_exhausted(Pool& pool, const std::string& last_error,
                            const std::string& last_attempt_at, const std::string& id) {
    core::with_context("mark_webhook_exhausted", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // Counts the last attempt too, so a row with 9 attempts ends at 10. The status takes
            // it out of the due queries.
            tx.exec_params(
                "UPDATE webhook_deliveries SET status = 'exhausted', last_error = $1, "
                "attempt_count = attempt_count + 1, last_attempt_at = $2 WHERE id = $3",
                last_error, last_attempt_at, id);
        });
    });
}

std::int64_t cleanup_old_webhook_deliveries(Pool& pool, const std::string& cutoff) {
    return core::with_context("cleanup_old_webhook_deliveries", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Failed and exhausted rows are kept whatever their age.
            auto r = tx.exec_params(
                "DELETE FROM webhook_deliveries WHERE status = 'delivered' AND delivered_at < $1",
                cutoff);
            // A receiver with rows still to send keeps its state, because deleting it would forget
            // the failure count and the waiting time.
            tx.exec_params(
                "DELETE FROM webhook_receivers r WHERE r.last_attempt_at < $1 AND NOT EXISTS "
                "(SELECT 1 FROM webhook_deliveries d WHERE d.webhook_url = r.webhook_url AND "
                "d.status IN ('pending', 'retrying'))",
                cutoff);
            return static_cast<std::int64_t>(r.affected_rows());
        });
    });
}

}  // namespace db::webhooks
