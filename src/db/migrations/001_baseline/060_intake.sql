-- What each Vesko reports about the acceptance policy it applied: one row
-- per tenant, fleet scope and agent, replaced by every later report. No
-- foreign key: a report of an unknown agent is stored all the same.

CREATE TABLE acceptance_policy_pull_status (
    tenant_id           text NOT NULL DEFAULT 'default',
    fleet_scope         text NOT NULL DEFAULT 'default',
    agent_id            uuid NOT NULL,
    envelope_version    bigint NOT NULL,
    policy_generated_at ts_text NOT NULL,
    policy_validated_at ts_text NOT NULL,
    signing_key_id      text NOT NULL DEFAULT '',
    updated_at          ts_text NOT NULL,
    CONSTRAINT acceptance_policy_pull_status_pkey PRIMARY KEY (tenant_id, fleet_scope, agent_id)
);
CREATE INDEX idx_acceptance_policy_pull_status_fleet
    ON acceptance_policy_pull_status (tenant_id, fleet_scope, policy_validated_at DESC);
