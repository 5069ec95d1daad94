-- The built-in CA: its keystore, the certificates it issued for Vesko
-- commands, their revocations, the issuance orders of the registration
-- authority and the history of intermediate versions.

CREATE TABLE ca_keystore (
    id          text PRIMARY KEY,
    key_pem     text,
    cert_pem    text NOT NULL,
    algo        text NOT NULL,
    fingerprint text NOT NULL,
    updated_by  text NOT NULL,
    created_at  ts_text NOT NULL,
    updated_at  ts_text NOT NULL,
    CONSTRAINT ck_ca_keystore_created_at_canonical_ts CHECK (created_at IS NULL OR created_at = ''
        OR created_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$'),
    CONSTRAINT ck_ca_keystore_updated_at_canonical_ts CHECK (updated_at IS NULL OR updated_at = ''
        OR updated_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$')
);

CREATE TABLE ca_certs (
    id                         text PRIMARY KEY,
    serial                     text NOT NULL,
    subject                    text NOT NULL,
    cert_pem                   text NOT NULL,
    not_before                 ts_text NOT NULL,
    not_after                  ts_text NOT NULL,
    revoked                    integer NOT NULL DEFAULT 0,
    revoked_at                 ts_text,
    revoke_reason              text,
    issuer_type                text NOT NULL DEFAULT 'root',
    break_glass                integer NOT NULL DEFAULT 0,
    key_destruction_status     text,
    key_destruction_command_id uuid,
    command_id                 uuid,
    CONSTRAINT ca_certs_serial_key UNIQUE (serial),
    CONSTRAINT chk_ca_certs_serial_hex CHECK (serial ~ '^[0-9a-fA-F]+$'),
    CONSTRAINT chk_ca_certs_key_destruction CHECK (key_destruction_status IS NULL
        OR key_destruction_status IN ('pending', 'confirmed', 'failed'))
);

-- Serials are looked up by number, whatever their spelling.
CREATE INDEX idx_ca_certs_serial_number ON ca_certs (canonical_serial(serial));

CREATE UNIQUE INDEX idx_ca_certs_command_id ON ca_certs (command_id) WHERE command_id IS NOT NULL;

CREATE TABLE ca_revocations (
    id          text PRIMARY KEY,
    cert_serial text NOT NULL,
    reason      text NOT NULL,
    revoked_at  ts_text NOT NULL,
    revoked_by  text,
    CONSTRAINT fk_ca_revocations_cert FOREIGN KEY (cert_serial)
        REFERENCES ca_certs (serial) ON DELETE CASCADE,
    CONSTRAINT chk_ca_revocations_reason CHECK (reason IN ('unspecified', 'key_compromise',
        'ca_compromise', 'affiliation_changed', 'superseded', 'cessation_of_operation'))
);

CREATE INDEX idx_ca_revocations_serial ON ca_revocations (cert_serial);

CREATE TABLE issuance_orders (
    id             uuid NOT NULL,
    identity_id    uuid NOT NULL,
    binding_id     text,
    cert_profile   text NOT NULL,
    csr_pem        text,
    nonce          text NOT NULL,
    created_at     ts_text NOT NULL,
    expires_at     ts_text NOT NULL,
    status         text NOT NULL DEFAULT 'pending',
    hmac_signature text NOT NULL,
    fulfilled_at   ts_text,
    cert_serial    text,
    error_message  text,
    request_id     text NOT NULL DEFAULT '',
    CONSTRAINT issuance_orders_pkey PRIMARY KEY (id),
    CONSTRAINT fk_issuance_orders_binding_id FOREIGN KEY (binding_id) REFERENCES bindings (id),
    CONSTRAINT chk_issuance_orders_status CHECK (status IN ('pending', 'fulfilled', 'expired', 'rejected')),
    CONSTRAINT ck_issuance_orders_created_at_canonical_ts CHECK (created_at IS NULL OR created_at = ''
        OR created_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$'),
    CONSTRAINT ck_issuance_orders_expires_at_canonical_ts CHECK (expires_at IS NULL OR expires_at = ''
        OR expires_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$'),
    CONSTRAINT ck_issuance_orders_fulfilled_at_canonical_ts CHECK (fulfilled_at IS NULL OR fulfilled_at = ''
        OR fulfilled_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$')
);

-- One pending order per identity. Orders without an identity (server
-- certificates) are stored under the all-zero identity and are kept apart
-- by their request id instead, so one open request never holds back others.
CREATE UNIQUE INDEX idx_issuance_orders_dedup ON issuance_orders (identity_id)
    WHERE status = 'pending' AND identity_id <> '00000000-0000-0000-0000-000000000000';
CREATE UNIQUE INDEX idx_issuance_orders_request_id ON issuance_orders (request_id) WHERE request_id <> '';
CREATE INDEX idx_issuance_orders_identity ON issuance_orders (identity_id);
CREATE INDEX idx_issuance_orders_status ON issuance_orders (status);

CREATE TABLE ca_intermediate_versions (
    id              text PRIMARY KEY,
    version         integer NOT NULL,
    cert_pem        text NOT NULL,
    key_fingerprint text NOT NULL,
    not_before      ts_text NOT NULL,
    not_after       ts_text NOT NULL,
    status          text NOT NULL DEFAULT 'active',
    created_at      ts_text NOT NULL,
    retired_at      ts_text
);
