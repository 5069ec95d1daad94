-- Fleet identity: the identity rows of enrolled agents, the resources their
-- bindings name, enrollment tokens, and the signed acceptance policies with
-- their per-resource version projection.

CREATE TABLE identities (
    id            uuid PRIMARY KEY,
    identity_type text NOT NULL,
    name          text NOT NULL,
    description   text,
    -- No delete rule: an agent's identities are deleted before the agent.
    agent_id      uuid REFERENCES agents (id),
    created_at    ts_text NOT NULL,
    updated_at    ts_text NOT NULL,
    status        text NOT NULL DEFAULT 'active',
    disabled_at   ts_text,
    cert_serial   text,
    attributes    jsonb DEFAULT '{}',
    CONSTRAINT chk_identities_type CHECK (identity_type IN ('agent', 'service', 'user', 'app')),
    CONSTRAINT chk_identities_status CHECK (status IN ('active', 'suspended', 'disabled'))
);
CREATE INDEX idx_identities_agent_id ON identities (agent_id);
CREATE INDEX idx_identities_status ON identities (status);

CREATE TABLE resources (
    id             text NOT NULL PRIMARY KEY,
    spiffe_uri     text NOT NULL,
    address        text,
    resource_type  text NOT NULL,
    owner_team     text,
    environment    text,
    pending_review boolean DEFAULT true,
    created_at     ts_text NOT NULL,
    updated_at     ts_text NOT NULL,
    CONSTRAINT resources_resource_type_check CHECK (resource_type IN ('service', 'user', 'app', 'agent'))
);
CREATE UNIQUE INDEX idx_resources_spiffe_uri ON resources (spiffe_uri);
CREATE INDEX idx_resources_resource_type ON resources (resource_type);

CREATE TABLE enrollment_tokens_v2 (
    id                   uuid NOT NULL,
    token_hash           text NOT NULL,
    purpose              text NOT NULL DEFAULT 'standard',
    agent_id             uuid,
    expires_at           ts_text NOT NULL,
    consumed_at          ts_text,
    consumed_by_ip       text,
    consumed_by_hostname text,
    consumed_by_cert_fp  text,
    revoked_at           ts_text,
    created_at           ts_text NOT NULL
        DEFAULT (to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US') || '+00:00'),
    CONSTRAINT enrollment_tokens_v2_pkey PRIMARY KEY (id),
    CONSTRAINT enrollment_tokens_v2_token_hash_key UNIQUE (token_hash),
    CONSTRAINT chk_token_hash_hex CHECK (token_hash ~ '^[0-9a-fA-F]{64}$'),
    CONSTRAINT chk_enrollment_purpose CHECK (purpose IN ('standard', 'provisioning', 're_enroll')),
    CONSTRAINT enrollment_tokens_v2_agent_id_fkey FOREIGN KEY (agent_id)
        REFERENCES agents (id) ON DELETE CASCADE
);
CREATE INDEX idx_enrollment_tokens_v2_agent ON enrollment_tokens_v2 (agent_id);
CREATE INDEX idx_enrollment_tokens_v2_hash ON enrollment_tokens_v2 (token_hash);

CREATE TABLE acceptance_policies (
    id             bigserial PRIMARY KEY,
    tenant_id      text NOT NULL DEFAULT 'default',
    fleet_scope    text NOT NULL DEFAULT 'default',
    version        bigint NOT NULL,
    -- The whole fleet's document, stored by every enrollment: lz4 costs a
    -- fraction of the default compression's time for about the same size.
    payload        jsonb COMPRESSION lz4 NOT NULL,
    signature      bytea NOT NULL,
    signing_key_id text NOT NULL,
    generated_at   ts_text NOT NULL,
    CONSTRAINT uq_acceptance_policies_version UNIQUE (tenant_id, fleet_scope, version)
);
CREATE INDEX idx_acceptance_policies_current
    ON acceptance_policies (tenant_id, fleet_scope, version DESC);

CREATE TABLE acceptance_policy_resource_versions (
    tenant_id      text NOT NULL,
    fleet_scope    text NOT NULL,
    resource_id    text NOT NULL,
    policy_version bigint NOT NULL CHECK (policy_version >= 1),
    content_hash   bytea,
    updated_at     timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (tenant_id, fleet_scope, resource_id)
);
-- Every build rewrites every row of its scope. With half of each page free
-- the new versions stay on their pages (the previous build's are pruned
-- first) and the key index gets no new entries.
ALTER TABLE acceptance_policy_resource_versions SET (fillfactor = 50);
