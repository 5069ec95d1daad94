-- Bindings: which identity may hold a certificate for which resource, under
-- which certificate profile. Enrollment writes them; the registration
-- authority checks them and issuance orders point at them.

CREATE TABLE bindings (
    id              text PRIMARY KEY,
    -- No foreign key: a binding can outlive its identity.
    identity_id     uuid NOT NULL,
    resource_id     text NOT NULL,
    cert_profile    text,
    accept_matchers jsonb NOT NULL DEFAULT '[]',
    status          text NOT NULL,
    -- The optional activation window carries no form check.
    valid_from      text,
    valid_until     text,
    created_at      ts_text NOT NULL,
    updated_at      ts_text NOT NULL,
    created_by      text,
    policy_version  text NOT NULL DEFAULT '0',
    cert_serial     text,
    notes           text,
    pending_review  boolean NOT NULL DEFAULT false,
    CONSTRAINT chk_bindings_status CHECK (status IN
        ('pending', 'active', 'suspended', 'revoked', 'expired', 'failed', 'abandoned'))
);
CREATE INDEX idx_bindings_identity_id_status ON bindings (identity_id, status);
CREATE INDEX idx_bindings_resource_id_status ON bindings (resource_id, status);
CREATE INDEX idx_bindings_policy_version ON bindings (policy_version);
CREATE INDEX idx_bindings_pending_review_active ON bindings (resource_id)
    WHERE pending_review AND status = 'active';
