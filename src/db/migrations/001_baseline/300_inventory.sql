-- Certificate store and endpoint inventory: certificate identities and
-- their observations, hostname records, servings and inventory assets.

CREATE TABLE cert_identities (
    identity_key        text PRIMARY KEY,
    fingerprint         text NOT NULL,
    fingerprint_sha256  text,
    serial              text NOT NULL,
    subject             text NOT NULL,
    issuer              text NOT NULL,
    not_before          ts_text NOT NULL,
    not_after           ts_text NOT NULL,
    sans                text,
    key_type            text,
    signature_algorithm text,
    created_at          ts_text NOT NULL DEFAULT canonical_now(),
    updated_at          ts_text NOT NULL DEFAULT canonical_now(),
    issuer_dn           text
);
CREATE INDEX idx_cert_identities_fingerprint_sha256 ON cert_identities (fingerprint_sha256)
    WHERE fingerprint_sha256 IS NOT NULL;
CREATE INDEX idx_cert_identities_serial ON cert_identities (serial);
-- Serials meet by number: identities are written canonically, and lookups
-- by any spelling compare canonical_serial().
CREATE INDEX idx_cert_identities_serial_number ON cert_identities (canonical_serial(serial));
-- A sighting finds its earlier observation by fingerprint as well.
CREATE INDEX idx_cert_identities_fingerprint ON cert_identities (fingerprint);
CREATE INDEX idx_cert_identities_not_after ON cert_identities (not_after);
-- Subject lookups of the Manage rows and the wildcard proofs compare lower-cased text.
CREATE INDEX idx_cert_identities_subject_lower ON cert_identities (lower(subject));

CREATE TABLE certificate_observations (
    id                           text PRIMARY KEY,
    target_id                    text,
    source                       text,
    discovered_at                ts_text NOT NULL,
    cert_file_path               text,
    authority_key_identifier_hex text,
    serial_der_hex               text,
    ari_cert_id                  text,
    revoked                      boolean NOT NULL DEFAULT false,
    revoked_at                   ts_text,
    revoke_reason                text,
    vesko_id                     text,
    certificate_identity         text,
    certificate_identity_source  text,
    agent_id                     uuid,
    identity_key                 text NOT NULL,
    last_observed_at             ts_text,
    cert_file_path_retired_at    ts_text,
    cert_files                   jsonb,
    CONSTRAINT certificate_observations_agent_id_fkey FOREIGN KEY (agent_id)
        REFERENCES agents (id) ON DELETE SET NULL,
    CONSTRAINT certificate_observations_identity_key_fkey FOREIGN KEY (identity_key)
        REFERENCES cert_identities (identity_key),
    -- See the note at agents (050_fleet.sql) on the form of these CHECKs.
    CONSTRAINT chk_certificates_source CHECK (source = ANY ('{agent_scan,agent_discovery,ct_ingest,'
        'renewal_ack,manual,probe,network_probe,adopt_refresh,inventory_include}'::text[]))
);
CREATE UNIQUE INDEX ux_certificates_observation ON certificate_observations
    (identity_key, target_id, vesko_id) NULLS NOT DISTINCT;
CREATE INDEX idx_certificate_observations_target ON certificate_observations (target_id);
CREATE INDEX idx_certificate_observations_ari ON certificate_observations (ari_cert_id);
CREATE INDEX idx_certificate_observations_vesko ON certificate_observations (vesko_id);
CREATE INDEX idx_certificate_observations_agent ON certificate_observations (agent_id);
CREATE INDEX idx_certificate_observations_certificate_identity
    ON certificate_observations (certificate_identity) WHERE certificate_identity IS NOT NULL;
-- Path retirement looks observations up by file path.
CREATE INDEX idx_certificate_observations_path ON certificate_observations (cert_file_path)
    WHERE cert_file_path IS NOT NULL;

CREATE VIEW certificates AS
SELECT o.id, o.target_id, i.serial, i.fingerprint, i.subject, i.issuer, i.not_before,
       i.not_after, i.sans, i.key_type, i.fingerprint_sha256, o.source, o.discovered_at,
       o.cert_file_path, o.authority_key_identifier_hex, o.serial_der_hex, o.ari_cert_id,
       o.revoked, o.revoked_at, o.revoke_reason, o.vesko_id, o.agent_id,
       o.certificate_identity, o.certificate_identity_source, o.identity_key,
       o.last_observed_at, o.cert_file_path_retired_at, i.issuer_dn
FROM certificate_observations o
JOIN cert_identities i ON i.identity_key = o.identity_key;

-- Where a Vesko keeps a certificate's private key, as far as it is known:
-- the key of an install or a delivery lies beside the certificate file in
-- the directory the Vesko reported; a pre-flight names the key file an
-- endpoint serves with its certificate. Key destruction sends only such a
-- path, and only while the certificate still lies where it was recorded.
CREATE TABLE certificate_key_paths (
    identity_key   text NOT NULL,
    agent_id       uuid NOT NULL,
    key_path       text NOT NULL,
    cert_file_path text NOT NULL,
    source         text NOT NULL,
    recorded_at    ts_text NOT NULL DEFAULT canonical_now(),
    PRIMARY KEY (identity_key, agent_id),
    CONSTRAINT certificate_key_paths_identity_key_fkey FOREIGN KEY (identity_key)
        REFERENCES cert_identities (identity_key) ON DELETE CASCADE,
    CONSTRAINT certificate_key_paths_agent_id_fkey FOREIGN KEY (agent_id)
        REFERENCES agents (id) ON DELETE CASCADE,
    CONSTRAINT chk_certificate_key_paths_source CHECK (source = ANY ('{install,replica_delivery,preflight}'::text[]))
);

ALTER TABLE renewals
    ADD CONSTRAINT renewals_certificate_id_fkey FOREIGN KEY (certificate_id)
        REFERENCES certificate_observations (id) ON DELETE SET NULL,
    ADD CONSTRAINT renewals_new_cert_id_fkey FOREIGN KEY (new_cert_id)
        REFERENCES certificate_observations (id) ON DELETE SET NULL;

CREATE TABLE hostname_records (
    id                        text PRIMARY KEY,
    hostname                  text NOT NULL,
    fleet_state               text NOT NULL DEFAULT 'fleet_unmanaged',
    renewal_policy_id         uuid,
    autopilot_enabled         integer NOT NULL DEFAULT 0,
    renewal_policy_configured boolean NOT NULL DEFAULT false,
    renewal_window_pct        smallint DEFAULT 50,
    excluded_from_renewal_at  ts_text,
    deploy_window             jsonb,
    respect_deploy_window     boolean NOT NULL DEFAULT true,
    max_retries               smallint NOT NULL DEFAULT 3,
    inventory_asset_id        text,
    public_endpoints          integer[] NOT NULL DEFAULT '{443}',
    proof_state               text NOT NULL DEFAULT 'candidate',
    last_served_observed_at   ts_text,
    first_seen_via            text NOT NULL DEFAULT 'scan',
    created_at                ts_text NOT NULL DEFAULT canonical_now(),
    updated_at                ts_text NOT NULL DEFAULT canonical_now(),
    CONSTRAINT hostname_records_hostname_key UNIQUE (hostname),
    CONSTRAINT chk_hostname_records_hostname_len CHECK (hostname <> '' AND length(hostname) <= 255),
    CONSTRAINT chk_hostname_records_fleet_state CHECK (fleet_state = ANY ('{fleet_unmanaged,fleet_managed,'
        'fleet_autopilot,fleet_degraded,fleet_break_glass}'::text[])),
    CONSTRAINT chk_hostname_records_renewal_window_pct CHECK (renewal_window_pct BETWEEN 0 AND 100),
    CONSTRAINT chk_hostname_records_max_retries CHECK (max_retries BETWEEN 0 AND 20),
    CONSTRAINT chk_hostname_records_proof_state CHECK (proof_state = ANY ('{candidate,served_observed}'::text[])),
    CONSTRAINT chk_hostname_records_first_seen_via CHECK (first_seen_via = ANY ('{scan,ct,adopt,disk_san}'::text[]))
);
CREATE INDEX idx_hostname_records_fleet_state ON hostname_records (fleet_state);
CREATE INDEX idx_hostname_records_hostname_lower ON hostname_records (lower(trim(hostname)));
-- The few names left out of renewal: read by every lineage and replica
-- question, so it must not scan the whole estate.
CREATE INDEX idx_hostname_records_excluded ON hostname_records (hostname)
    WHERE excluded_from_renewal_at IS NOT NULL;

CREATE TABLE servings (
    id                   text PRIMARY KEY,
    hostname             text NOT NULL,
    port                 integer NOT NULL DEFAULT 443,
    agent_id             uuid NOT NULL,
    agent_status         text NOT NULL DEFAULT 'no_vesko',
    coverage_scope       text,
    last_vesko_seen_at   ts_text,
    last_command_status  text,
    created_at           ts_text NOT NULL DEFAULT canonical_now(),
    updated_at           ts_text NOT NULL DEFAULT canonical_now(),
    delivery_mode        text,
    pre_hook             text,
    post_hook            text,
    deploy_hook          text,
    verify_grace_seconds integer NOT NULL DEFAULT 30,
    CONSTRAINT servings_hostname_fk FOREIGN KEY (hostname) REFERENCES hostname_records (hostname),
    CONSTRAINT servings_agent_id_fkey FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE,
    CONSTRAINT chk_servings_hostname_len CHECK (hostname <> '' AND length(hostname) <= 255),
    CONSTRAINT chk_servings_agent_status CHECK (agent_status = ANY ('{healthy,connected,unhealthy,'
        'no_vesko,disconnected,stale,failed}'::text[])),
    CONSTRAINT chk_servings_delivery_mode CHECK (delivery_mode = ANY ('{vesko_local,agentless_push,'
        'manual,break_glass}'::text[])),
    CONSTRAINT chk_servings_verify_grace_seconds CHECK (verify_grace_seconds BETWEEN 5 AND 3600)
);
CREATE UNIQUE INDEX uniq_serving ON servings (hostname, port, agent_id);
CREATE INDEX idx_servings_agent_id ON servings (agent_id);
CREATE INDEX idx_servings_agent_status ON servings (agent_status);

ALTER TABLE renewals
    ADD CONSTRAINT renewals_serving_id_fkey FOREIGN KEY (serving_id)
        REFERENCES servings (id) ON DELETE SET NULL;
ALTER TABLE cert_deployments
    ADD CONSTRAINT cert_deployments_target_id_fkey FOREIGN KEY (target_id)
        REFERENCES servings (id) ON DELETE SET NULL;

CREATE TABLE inventory_assets (
    id                 text PRIMARY KEY,
    asset_key          text NOT NULL,
    hostname           text NOT NULL,
    port               integer NOT NULL DEFAULT 443,
    state              text NOT NULL DEFAULT 'inventory_active',
    owner_team         text,
    environment        text,
    tags_json          text,
    risk_score         integer,
    blast_radius       text NOT NULL DEFAULT 'provisional',
    last_probe_at      ts_text,
    last_probe_score   integer,
    last_probe_scan_id text,
    promotion_ready    integer NOT NULL DEFAULT 0,
    notes              text,
    created_at         ts_text NOT NULL DEFAULT canonical_now(),
    updated_at         ts_text NOT NULL DEFAULT canonical_now(),
    CONSTRAINT inventory_assets_asset_key_key UNIQUE (asset_key),
    CONSTRAINT inventory_assets_last_probe_scan_id_fkey FOREIGN KEY (last_probe_scan_id)
        REFERENCES scans (id) ON DELETE SET NULL,
    CONSTRAINT chk_inventory_hostname_len CHECK (hostname <> '' AND length(hostname) <= 255),
    CONSTRAINT chk_inventory_state CHECK (state = ANY ('{inventory_active,inventory_non_active,'
        'inventory_promoted}'::text[]))
);
CREATE INDEX idx_inventory_assets_hostname ON inventory_assets (hostname);
CREATE INDEX idx_inventory_assets_state ON inventory_assets (state);
CREATE INDEX idx_inventory_assets_last_probe_scan_id ON inventory_assets (last_probe_scan_id);
CREATE INDEX idx_inventory_assets_updated_at ON inventory_assets (updated_at);

-- The adoption checklist of an inventory asset and its gate results keep
-- database timestamps, set by the database clock.
CREATE TABLE adoption_checklist (
    id                     text PRIMARY KEY,
    asset_id               text NOT NULL,
    issuance_path          text NOT NULL DEFAULT 'unchosen',
    endpoint_type          text NOT NULL DEFAULT 'unknown',
    delivery_mode          text NOT NULL DEFAULT 'undecided',
    owner_ready            boolean NOT NULL DEFAULT false,
    environment_ready      boolean NOT NULL DEFAULT false,
    vesko_ready            boolean NOT NULL DEFAULT false,
    deploy_ready           boolean NOT NULL DEFAULT false,
    assessment_complete    boolean NOT NULL DEFAULT false,
    risk_ready             boolean NOT NULL DEFAULT false,
    break_glass_active     boolean NOT NULL DEFAULT false,
    break_glass_reason     text,
    break_glass_expires_at timestamptz,
    last_evaluated_at      timestamptz,
    created_at             timestamptz NOT NULL DEFAULT now(),
    updated_at             timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT adoption_checklist_asset_id_key UNIQUE (asset_id),
    CONSTRAINT adoption_checklist_asset_id_fkey FOREIGN KEY (asset_id)
        REFERENCES inventory_assets (id) ON DELETE CASCADE,
    CONSTRAINT adoption_checklist_issuance_path_check CHECK (issuance_path IN
        ('unchosen', 'delegated_dns', 'direct_dns', 'http01', 'builtin_ca')),
    CONSTRAINT adoption_checklist_endpoint_type_check CHECK (endpoint_type IN
        ('linux_service', 'windows_iis', 'reverse_proxy', 'container', 'appliance', 'unknown')),
    CONSTRAINT adoption_checklist_delivery_mode_check CHECK (delivery_mode IN
        ('undecided', 'vesko_local', 'agentless_push', 'manual', 'break_glass'))
);
CREATE INDEX idx_adoption_checklist_asset ON adoption_checklist (asset_id);

CREATE TABLE adoption_gate_results (
    id            text PRIMARY KEY,
    asset_id      text NOT NULL,
    gate_key      text NOT NULL,
    status        text NOT NULL,
    error_reason  text,
    evidence_json jsonb,
    checked_at    timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT adoption_gate_results_asset_id_fkey FOREIGN KEY (asset_id)
        REFERENCES inventory_assets (id) ON DELETE CASCADE,
    CONSTRAINT adoption_gate_results_asset_id_gate_key_key UNIQUE (asset_id, gate_key),
    CONSTRAINT adoption_gate_results_status_check CHECK (status IN
        ('passed', 'failed', 'pending', 'skipped', 'manual_pass'))
);
CREATE INDEX idx_adoption_gate_results_asset ON adoption_gate_results (asset_id);

-- Every report rewrites its certificates, names and servings (last seen,
-- last observed). Room left on each page lets such an update stay on its
-- page, adding no index entries; a full page sends it elsewhere and every
-- index of the table gets a new entry. For the same reason servings has no
-- index on updated_at, which every sighting moves (the fleet health list
-- sorts its whole list anyway).
ALTER TABLE cert_identities SET (fillfactor = 70);
ALTER TABLE certificate_observations SET (fillfactor = 70);
ALTER TABLE hostname_records SET (fillfactor = 70);
ALTER TABLE servings SET (fillfactor = 70);
