-- Each webhook receiver (URL) is backed off as a whole: after a failed
-- attempt none of its rows is due before next_attempt_at, and receivers
-- take turns by their last attempt. `failures` counts the failed attempts
-- since its last success and sets the wait (5 s, doubling, at most an hour).
-- Receivers attempted before this table are entered with their last attempt
-- and no wait.
CREATE TABLE IF NOT EXISTS webhook_receivers (
    webhook_url     text PRIMARY KEY,
    failures        integer NOT NULL DEFAULT 0,
    last_attempt_at ts_text NOT NULL,
    next_attempt_at ts_text NOT NULL
);

INSERT INTO webhook_receivers (webhook_url, failures, last_attempt_at, next_attempt_at)
SELECT webhook_url, 0, max(last_attempt_at), max(last_attempt_at)
  FROM webhook_deliveries
 WHERE last_attempt_at IS NOT NULL AND last_attempt_at <> ''
 GROUP BY webhook_url
ON CONFLICT (webhook_url) DO NOTHING;

-- A receiver's due rows, oldest first.
CREATE INDEX IF NOT EXISTS idx_webhook_due_by_receiver
    ON webhook_deliveries (webhook_url, next_retry_at, id)
    WHERE status IN ('pending', 'retrying');
