-- What the CA's renewal information (ARI) said about each certificate, kept
-- by the lifecycle sweep: one row per certificate record.

CREATE TABLE acme_ari_state (
    certificate_id    text PRIMARY KEY,
    ari_cert_id       text NOT NULL,
    status            text NOT NULL,
    window_start      text,
    window_end        text,
    selected_renew_at ts_text,
    explanation_url   text,
    last_checked_at   ts_text,
    next_check_at     ts_text,
    retry_after_secs  bigint,
    last_error        text,
    updated_at        ts_text NOT NULL,
    CONSTRAINT chk_acme_ari_state_status CHECK (status IN ('supported', 'unsupported', 'error'))
);
