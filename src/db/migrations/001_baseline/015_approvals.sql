
-- Approval requests: written and decided outside the Ostrel, which only
-- reads them and marks one consumed when a gated operation runs.
CREATE TABLE approval_requests (
    id                   text NOT NULL,
    gate_type            text NOT NULL,
    target_kind          text NOT NULL,
    target_id            text,
    target_scope         jsonb NOT NULL DEFAULT '{}',
    requester_actor      text NOT NULL,
    requester_actor_type text NOT NULL,
    requested_transition text,
    risk_summary         text,
    evidence_refs        jsonb NOT NULL DEFAULT '[]',
    evidence_bundle_hash text,
    requested_at         ts_text NOT NULL,
    expires_at           ts_text,
    status               text NOT NULL DEFAULT 'pending',
    created_audit_id     text,
    decided_at           ts_text,
    final_decision_id    text,
    consumed_at          ts_text,
    consumed_by_actor    text,
    consumed_audit_id    text,
    created_at           ts_text NOT NULL,
    updated_at           ts_text NOT NULL,
    CONSTRAINT approval_requests_pkey PRIMARY KEY (id),
    CONSTRAINT approval_requests_requester_actor_type_check CHECK (requester_actor_type IN
        ('human', 'service_account', 'vesko_agent', 'ostrel_peer', 'anonymous')),
    CONSTRAINT approval_requests_status_check CHECK (status IN
        ('pending', 'approved', 'rejected', 'acknowledged', 'expired', 'overridden'))
);

CREATE INDEX idx_approval_requests_expires ON approval_requests (expires_at)
    WHERE expires_at IS NOT NULL;
CREATE INDEX idx_approval_requests_requester ON approval_requests
    (requester_actor, requested_at DESC);
CREATE INDEX idx_approval_requests_status_gate ON approval_requests
    (status, gate_type, requested_at DESC);
CREATE INDEX idx_approval_requests_target ON approval_requests (target_kind, target_id);
