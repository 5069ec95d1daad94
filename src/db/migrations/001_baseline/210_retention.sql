-- The retention sweep's settings and the time of its last run.
CREATE TABLE retention_config (
    id                     integer NOT NULL,
    scans_keep_per_vantage integer NOT NULL DEFAULT 20,
    scans_max_age_days     integer NOT NULL DEFAULT 30,
    last_sweep_at          ts_text,
    created_at             ts_text NOT NULL DEFAULT canonical_now(),
    updated_at             ts_text NOT NULL DEFAULT canonical_now(),
    CONSTRAINT retention_config_pkey PRIMARY KEY (id),
    CONSTRAINT retention_config_id_check CHECK (id = 1),
    CONSTRAINT chk_retention_scans_keep_per_vantage CHECK (scans_keep_per_vantage >= 1),
    CONSTRAINT chk_retention_scans_max_age_days CHECK (scans_max_age_days >= 1)
);

INSERT INTO retention_config (id) VALUES (1);
