-- Activity feed, watchlist and the outgoing webhook queue.

CREATE TABLE activity_events (
    id        text NOT NULL,
    timestamp timestamp with time zone NOT NULL DEFAULT now(),
    severity  text NOT NULL,
    category  text NOT NULL,
    message   text NOT NULL,
    hostname  text,
    fleet_id  text,
    metadata  jsonb,
    CONSTRAINT activity_events_pkey PRIMARY KEY (id),
    CONSTRAINT chk_activity_severity
        CHECK (severity IN ('info', 'warn', 'warning', 'error', 'critical', 'success'))
);

CREATE INDEX idx_activity_events_hostname ON activity_events (hostname) WHERE hostname IS NOT NULL;
CREATE INDEX idx_activity_events_timestamp ON activity_events (timestamp DESC);

-- Endpoints watched from outside; an entry may carry a webhook. The secret
-- is stored sealed (AES-256-GCM under a key derived from the CA passphrase).
CREATE TABLE watchlist (
    id                  text NOT NULL,
    target_id           text NOT NULL,
    expiry_warn_percent integer DEFAULT 20,
    score_threshold     integer DEFAULT 85,
    webhook_url         text,
    webhook_secret      text,
    enabled             integer NOT NULL DEFAULT 1,
    CONSTRAINT watchlist_pkey PRIMARY KEY (id),
    CONSTRAINT chk_watchlist_url_len
        CHECK (webhook_url IS NULL OR char_length(webhook_url) <= 2048)
);

CREATE INDEX idx_watchlist_target ON watchlist (target_id);

-- One row per webhook to send to one URL; picked up by the delivery pass.
CREATE TABLE webhook_deliveries (
    id              text NOT NULL,
    webhook_url     text NOT NULL,
    event_type      text NOT NULL,
    payload_json    text NOT NULL,
    status          text NOT NULL DEFAULT 'pending',
    attempt_count   integer NOT NULL DEFAULT 0,
    max_attempts    integer NOT NULL DEFAULT 10,
    last_attempt_at ts_text,
    next_retry_at   ts_text NOT NULL,
    last_error      text,
    created_at      ts_text NOT NULL,
    delivered_at    ts_text,
    CONSTRAINT webhook_deliveries_pkey PRIMARY KEY (id)
);

CREATE INDEX idx_webhook_status_retry ON webhook_deliveries (status, next_retry_at);
