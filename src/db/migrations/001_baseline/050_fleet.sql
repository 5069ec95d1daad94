-- Fleet tables that the certificate store and the endpoint inventory read:
-- agents, their declared endpoints, commands, scans, renewal profiles,
-- renewals and certificate deployments. Foreign keys that point at the
-- inventory's own tables are added after those tables exist.

-- CHECKs on tables every report writes are re-read for each statement, so
-- they are kept small: a CHECK passes when its expression is NULL, which lets
-- optional columns go without an IS NULL branch, and value lists are array
-- constants rather than IN lists.
CREATE TABLE agents (
    id                            uuid PRIMARY KEY,
    name                          text NOT NULL,
    enrolled_at                   ts_text NOT NULL,
    last_seen                     ts_text NOT NULL,
    status                        text NOT NULL DEFAULT 'active',
    segment                       text,
    location                      text,
    labels                        text DEFAULT '{}',
    enrolled_from_ip              text,
    cert_fingerprint              text,
    scan_interval                 text,
    scan_interval_running_seconds integer,
    cert_cn                       text NOT NULL,
    reported_hooks                jsonb,
    last_seen_from_ip             text,
    dark_alerted_at               text,
    CONSTRAINT uq_agents_name UNIQUE (name),
    CONSTRAINT chk_agents_name_len CHECK (name <> '' AND length(name) <= 255),
    CONSTRAINT chk_agents_status CHECK (status = ANY ('{active,suspended}'::text[])),
    CONSTRAINT chk_agents_segment_len CHECK (length(segment) <= 255),
    CONSTRAINT chk_agents_location_len CHECK (length(location) <= 255),
    CONSTRAINT chk_agents_cert_fp CHECK (length(cert_fingerprint) BETWEEN 40 AND 100
        AND cert_fingerprint ~ '^[0-9A-Fa-f:]+$'),
    CONSTRAINT chk_agents_last_seen_ip_len CHECK (length(last_seen_from_ip) <= 45)
);
CREATE INDEX idx_agents_status ON agents (status);
CREATE INDEX idx_agents_cert_fingerprint ON agents (cert_fingerprint);
-- Enrollment looks its agent up by certificate CN, newest first.
CREATE INDEX idx_agents_cert_cn ON agents (cert_cn, enrolled_at DESC);

CREATE TABLE agent_declared_targets (
    agent_id uuid NOT NULL,
    hostname text NOT NULL,
    port     integer NOT NULL DEFAULT 443,
    CONSTRAINT agent_declared_targets_pkey PRIMARY KEY (agent_id, hostname, port),
    CONSTRAINT agent_declared_targets_agent_id_fkey FOREIGN KEY (agent_id)
        REFERENCES agents (id) ON DELETE CASCADE,
    CONSTRAINT chk_agent_declared_targets_hostname_len CHECK (length(hostname) BETWEEN 1 AND 255),
    CONSTRAINT chk_agent_declared_targets_port CHECK (port BETWEEN 1 AND 65535)
);
-- The declaration gate and the Manage rows look declarations up by name.
CREATE INDEX idx_agent_declared_targets_hostname ON agent_declared_targets (hostname);
-- The declaration gate compares them lower-cased, for every name a report mints.
CREATE INDEX idx_agent_declared_targets_hostname_lower ON agent_declared_targets (lower(hostname));
-- The Manage rows compare declared names trimmed and lower-cased, once per row.
CREATE INDEX idx_agent_declared_targets_hostname_canonical
    ON agent_declared_targets (lower(trim(hostname)));

CREATE TABLE commands (
    id           uuid PRIMARY KEY,
    agent_id     uuid NOT NULL,
    command      text NOT NULL,
    payload      text NOT NULL,
    payload_hash text NOT NULL,
    status       text NOT NULL DEFAULT 'pending',
    created_at   ts_text NOT NULL,
    delivered_at ts_text,
    completed_at ts_text,
    expires_at   ts_text NOT NULL,
    result       text,
    CONSTRAINT commands_agent_id_fkey FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE,
    CONSTRAINT chk_commands_payload_len CHECK (payload IS NULL OR length(payload) <= 65536),
    CONSTRAINT chk_commands_status CHECK (status IN
        ('pending', 'delivered', 'completed', 'failed', 'expired', 'superseded', 'cancelled'))
);
CREATE INDEX idx_commands_agent_status ON commands (agent_id, status);
CREATE UNIQUE INDEX idx_commands_dedup ON commands (agent_id, command, payload_hash)
    WHERE status IN ('pending', 'delivered');
CREATE INDEX idx_commands_expires ON commands (expires_at);
-- The newest failed command of each agent, read with every Manage row.
CREATE INDEX idx_commands_agent_failed ON commands (agent_id, created_at DESC)
    WHERE status = 'failed';

CREATE TABLE scans (
    id                text PRIMARY KEY,
    target_id         text NOT NULL,
    agent_id          uuid,
    scan_type         text NOT NULL,
    score             integer,
    tier              text,
    findings          text,
    protocols         text,
    ciphers           text,
    cert_info         text,
    scanned_at        ts_text NOT NULL,
    probed_by         uuid,
    verification_code text,
    hostname          text,
    port              integer,
    findings_version  integer DEFAULT 1,
    vantage           text NOT NULL,
    CONSTRAINT scans_agent_id_fkey FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE SET NULL,
    CONSTRAINT scans_probed_by_fkey FOREIGN KEY (probed_by) REFERENCES agents (id) ON DELETE SET NULL,
    CONSTRAINT chk_scans_tier CHECK (tier = ANY ('{Exceptional,Strong,Adequate,Weak,Failing}'::text[])),
    CONSTRAINT chk_scans_vantage CHECK (vantage = ANY ('{internal,external}'::text[]))
);
-- In the order the newest-scan reads take (ties by id), so that such a read
-- stops at the first scan it can use instead of sorting the name's history.
CREATE INDEX idx_scans_hostname_vantage ON scans (hostname, vantage, scanned_at DESC, id DESC);
CREATE INDEX idx_scans_hostname_vantage_cert_info ON scans (hostname, vantage, scanned_at DESC)
    WHERE cert_info IS NOT NULL;
-- A scan row is about 4.5 KB, mostly its findings. With the default 2 KB
-- TOAST target each insert compressed the findings with pglz and still moved
-- them into the TOAST table (a second heap and index insert). With a 4 KB
-- target compressing the findings is enough (about 2.5 KB, kept in the page),
-- and lz4 does that at a fraction of pglz's cost.
ALTER TABLE scans SET (toast_tuple_target = 4096);
ALTER TABLE scans ALTER COLUMN findings SET COMPRESSION lz4, ALTER COLUMN cert_info SET COMPRESSION lz4;

-- scans.cert_info is free text. Every reader takes it through this parse: a
-- text that is not a JSON object counts as no certificate evidence (NULL), so
-- one bad row costs only its own host. STRICT lets the planner use the
-- partial index above for "cert_info_json(cert_info) IS NOT NULL".
-- PARALLEL UNSAFE: the EXCEPTION block opens a subtransaction, which
-- PostgreSQL refuses anywhere in a parallel plan, so a query calling this
-- must run without one (on large estates the planner would pick one).
CREATE FUNCTION cert_info_json(info text) RETURNS jsonb
    LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL UNSAFE AS $$
DECLARE
    parsed jsonb;
BEGIN
    IF left(btrim(info), 1) <> '{' THEN
        RETURN NULL;
    END IF;
    BEGIN
        parsed := info::jsonb;
    EXCEPTION WHEN others THEN
        RETURN NULL;
    END;
    IF jsonb_typeof(parsed) <> 'object' THEN
        RETURN NULL;
    END IF;
    RETURN parsed;
END;
$$;
-- A target's scans newest first, and the distinct names and ports of its
-- scans (walked one key at a time), without reading its whole history.
CREATE INDEX idx_scans_target ON scans (target_id, scanned_at DESC, id DESC);
-- The names an agent scanned (the Manage estate re-reads them when the
-- agent changes), the agent's deletion, which clears its scans, and an
-- agent's newest scans of a name, which a few hosts' Manage rows read
-- without sorting the name's history, which grows with each report.
CREATE INDEX idx_scans_agent ON scans (agent_id, hostname, scanned_at DESC, id DESC);
CREATE INDEX idx_scans_target_host_port ON scans (target_id, hostname, port);
CREATE INDEX idx_scans_time ON scans (scanned_at);
CREATE INDEX idx_scans_verification_code ON scans (verification_code);
-- Scans per name and port newest first, as the served-certificate reads
-- walk them and the plain (hostname, port) look-ups use them.
CREATE INDEX idx_scans_hostname_port ON scans (hostname, port, scanned_at DESC, id DESC);

CREATE TABLE renewal_profiles (
    id                    uuid PRIMARY KEY,
    name                  text NOT NULL,
    email                 text NOT NULL,
    staging               boolean NOT NULL DEFAULT true,
    issuance_path         text NOT NULL DEFAULT 'delegated_dns',
    delivery_mode         text NOT NULL DEFAULT 'vesko_local',
    keep_private_key      boolean NOT NULL DEFAULT false,
    renewal_window_pct    smallint NOT NULL DEFAULT 33,
    deploy_window         jsonb,
    respect_deploy_window boolean NOT NULL DEFAULT false,
    pre_hook              text,
    post_hook             text,
    deploy_hook           text,
    max_retries           smallint NOT NULL DEFAULT 3,
    created_at            ts_text NOT NULL DEFAULT canonical_now(),
    updated_at            ts_text NOT NULL DEFAULT canonical_now(),
    ari_enabled           boolean NOT NULL DEFAULT true,
    key_type              text NOT NULL DEFAULT 'ecdsa_p384',
    preferred_chain       text NOT NULL DEFAULT 'default',
    san_policy            text NOT NULL DEFAULT 'preserve',
    provider_id           text NOT NULL DEFAULT 'letsencrypt',
    dns_provider_id       text,
    CONSTRAINT renewal_profiles_name_key UNIQUE (name),
    CONSTRAINT chk_renewal_profiles_delivery_mode CHECK (delivery_mode IN
        ('vesko_local', 'agentless_push', 'manual', 'break_glass')),
    CONSTRAINT ck_renewal_profiles_max_retries_range CHECK (max_retries BETWEEN 0 AND 20)
);

CREATE TABLE renewals (
    id                     uuid PRIMARY KEY,
    target_id              text NOT NULL,
    certificate_id         text,
    method                 text NOT NULL,
    status                 text NOT NULL DEFAULT 'pending',
    initiated_by           text,
    pre_score              integer,
    post_score             integer,
    acme_order_url         text,
    new_cert_id            text,
    error_message          text,
    started_at             ts_text NOT NULL,
    completed_at           ts_text,
    command_id             uuid,
    queued_at              ts_text,
    issued_at              ts_text,
    installed_at           ts_text,
    verified_at            ts_text,
    closed_at              ts_text,
    timed_out_at           ts_text,
    score_refreshed_at     ts_text,
    issued_serial          text,
    issued_cert_pem        text,
    issued_chain_pem       text,
    verification_source    text,
    last_transition_source text,
    last_transition_by     text,
    status_detail          text,
    hook_output            jsonb,
    metadata               jsonb,
    hostname               text,
    port                   integer DEFAULT 443,
    rollback_reason        text,
    rollback_at            timestamptz,
    rollback_source        text,
    retry_of               uuid,
    serving_id             text,
    renewal_cohort_id      uuid,
    CONSTRAINT renewals_command_id_fkey FOREIGN KEY (command_id) REFERENCES commands (id) ON DELETE SET NULL,
    CONSTRAINT renewals_retry_of_fkey FOREIGN KEY (retry_of) REFERENCES renewals (id),
    CONSTRAINT chk_renewals_error_len CHECK (error_message IS NULL OR length(error_message) <= 8192),
    CONSTRAINT chk_renewals_method CHECK (method IN
        ('acme', 'http01', 'dns01', 'delegated_dns', 'direct_dns', 'builtin_ca', 'manual')),
    CONSTRAINT chk_renewals_status CHECK (status IN
        ('pending', 'queued', 'issued', 'installed', 'verified', 'closed', 'failed', 'timed_out',
         'cancelled', 'in_progress', 'completed', 'rolled_back', 'action_needed'))
);
CREATE INDEX idx_renewals_status_started ON renewals (status, started_at);
CREATE INDEX idx_renewals_hostname ON renewals (hostname);
CREATE INDEX idx_renewals_command_id ON renewals (command_id);
CREATE INDEX idx_renewals_cohort ON renewals (renewal_cohort_id);
CREATE INDEX idx_renewals_retry_of ON renewals (retry_of) WHERE retry_of IS NOT NULL;
CREATE INDEX idx_renewals_serving ON renewals (serving_id) WHERE serving_id IS NOT NULL;
CREATE INDEX idx_renewals_rolled_back ON renewals (status, rollback_at) WHERE status = 'rolled_back';
-- Group renewal state and the Manage rows join renewals by scan target.
CREATE INDEX idx_renewals_target ON renewals (target_id);
-- The sweep's recent-install read: the canonical time text sorts as the time
-- does in byte order.
CREATE INDEX idx_renewals_installed_at ON renewals ((installed_at COLLATE "C"))
    WHERE installed_at IS NOT NULL;

CREATE TABLE cert_deployments (
    id                   uuid PRIMARY KEY,
    renewal_id           uuid NOT NULL,
    target_id            text,
    hostname             text NOT NULL,
    port                 integer NOT NULL DEFAULT 443,
    agent_id             uuid,
    deployed_fingerprint text NOT NULL,
    issued_serial        text,
    deployed_at          ts_text NOT NULL,
    verify_after         text NOT NULL,
    grace_seconds        integer NOT NULL DEFAULT 30,
    verification_status  text NOT NULL DEFAULT 'pending',
    verified_at          ts_text,
    served_fingerprint   text,
    scan_id              text,
    pre_score            integer,
    post_score           integer,
    attempt_count        integer NOT NULL DEFAULT 0,
    last_error           text,
    created_at           ts_text NOT NULL,
    updated_at           ts_text NOT NULL,
    CONSTRAINT cert_deployments_renewal_id_fkey FOREIGN KEY (renewal_id) REFERENCES renewals (id),
    CONSTRAINT cert_deployments_verification_status_check CHECK (verification_status IN
        ('pending', 'verified', 'mismatch', 'failed', 'not_probed'))
);
CREATE INDEX idx_cert_deployments_pending ON cert_deployments (verification_status, verify_after)
    WHERE verification_status = 'pending';
CREATE INDEX idx_cert_deployments_renewal ON cert_deployments (renewal_id);
