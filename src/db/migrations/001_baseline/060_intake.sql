-- What each Vesko reports about the acceptance policy it applied: one row
-- per tenant, fleet scope and agent, replaced by every later report.

CREATE TABLE acceptance_policy_pull_status (
    tenant_id           text NOT NULL DEFAULT 'default',
    fleet_scope         text NOT NULL DEFAULT 'default',
    agent_id            uuid NOT NULL,
    envelope_version    bigint NOT NULL,
    policy_generated_at text NOT NULL,
    policy_validated_at text NOT NULL,
    signing_key_id      text NOT NULL DEFAULT '',
    updated_at          text NOT NULL,
    CONSTRAINT acceptance_policy_pull_status_pkey PRIMARY KEY (tenant_id, fleet_scope, agent_id),
    CONSTRAINT ck_acceptance_policy_pull_status_policy_generated_at_canonical_ CHECK (
        policy_generated_at IS NULL OR policy_generated_at = ''
        OR policy_generated_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$'),
    CONSTRAINT ck_acceptance_policy_pull_status_policy_validated_at_canonical_ CHECK (
        policy_validated_at IS NULL OR policy_validated_at = ''
        OR policy_validated_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$'),
    CONSTRAINT ck_acceptance_policy_pull_status_updated_at_canonical_ts CHECK (
        updated_at IS NULL OR updated_at = ''
        OR updated_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$')
);
CREATE INDEX idx_acceptance_policy_pull_status_fleet
    ON acceptance_policy_pull_status (tenant_id, fleet_scope, policy_validated_at DESC);
