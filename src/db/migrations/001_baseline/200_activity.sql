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
    -- An array constant: cheaper to load per statement than an IN list.
    CONSTRAINT chk_activity_severity
        CHECK (severity = ANY ('{info,warn,warning,error,critical,success}'::text[]))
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

-- Tables the health report reads whose writers come later: the Vesko
-- verifier's divergence reviews and the backup configuration and history.
CREATE TABLE verifier_divergence_reviews (
    id                      text NOT NULL,
    agent_id                uuid NOT NULL,
    event_type              text NOT NULL,
    mode                    text NOT NULL,
    local_resource_uri      text NOT NULL,
    peer_uri_sans           jsonb NOT NULL DEFAULT '[]',
    cert_fingerprint_sha256 text NOT NULL DEFAULT '',
    policy_version          bigint,
    engine_policy_version   text,
    would_accept            boolean NOT NULL,
    observed_accept         boolean NOT NULL,
    reason                  text,
    evaluated_at            ts_text NOT NULL,
    first_seen_at           ts_text NOT NULL,
    last_seen_at            ts_text NOT NULL,
    occurrence_count        bigint NOT NULL DEFAULT 1,
    status                  text NOT NULL DEFAULT 'open',
    last_audit_id           text,
    created_at              ts_text NOT NULL,
    updated_at              ts_text NOT NULL,
    CONSTRAINT verifier_divergence_reviews_pkey PRIMARY KEY (id),
    CONSTRAINT uq_verifier_divergence_subject
        UNIQUE (agent_id, local_resource_uri, cert_fingerprint_sha256),
    CONSTRAINT chk_verifier_divergence_status
        CHECK (status IN ('open', 'acknowledged', 'resolved', 'ignored'))
);

CREATE INDEX idx_verifier_divergence_reviews_status
    ON verifier_divergence_reviews (status, updated_at DESC);
CREATE INDEX idx_verifier_divergence_reviews_resource
    ON verifier_divergence_reviews (local_resource_uri, updated_at DESC);

CREATE TABLE backup_config (
    id                      integer NOT NULL,
    backup_dir              text NOT NULL DEFAULT './backups',
    schedule_enabled        boolean NOT NULL DEFAULT false,
    schedule_interval_hours integer NOT NULL DEFAULT 24,
    passphrase_enc          text,
    last_backup_at          ts_text,
    last_backup_path        text,
    last_backup_error       text,
    created_at              ts_text NOT NULL DEFAULT canonical_now(),
    updated_at              ts_text NOT NULL DEFAULT canonical_now(),
    post_backup_hook        text,
    retention_keep_count    integer NOT NULL DEFAULT 7,
    CONSTRAINT backup_config_pkey PRIMARY KEY (id),
    CONSTRAINT chk_backup_config_single CHECK (id = 1),
    CONSTRAINT chk_backup_config_keep CHECK (retention_keep_count >= 1)
);

INSERT INTO backup_config (id, backup_dir) VALUES (1, './backups');

CREATE TABLE backup_history (
    id              text NOT NULL,
    file_path       text NOT NULL,
    file_size_bytes bigint NOT NULL DEFAULT 0,
    status          text NOT NULL DEFAULT 'completed',
    error_message   text,
    created_at      ts_text NOT NULL DEFAULT canonical_now(),
    CONSTRAINT backup_history_pkey PRIMARY KEY (id),
    CONSTRAINT chk_backup_history_status CHECK (status IN ('completed', 'failed'))
);
