
-- The append-only audit log. Writers supply every value (no defaults);
-- created_at keeps the writer's RFC 3339 text, so it carries no form CHECK.
CREATE TABLE audit_log (
    id              text NOT NULL,
    event_type      text NOT NULL,
    actor           text,
    target_id       text,
    detail          text,
    created_at      text NOT NULL,
    policy_version  text,
    cert_serial     text,
    identity_id     text,
    profile_version text,
    binding_id      text,
    CONSTRAINT audit_log_pkey PRIMARY KEY (id),
    CONSTRAINT chk_audit_detail_len CHECK (detail IS NULL OR char_length(detail) <= 65536)
);

CREATE INDEX idx_audit_time ON audit_log (created_at);

CREATE FUNCTION audit_immutable() RETURNS trigger
    LANGUAGE plpgsql
    AS $$
BEGIN
    RAISE EXCEPTION 'audit_log records cannot be modified or deleted (immutability policy)';
END
$$;

CREATE TRIGGER audit_no_update BEFORE UPDATE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION audit_immutable();
CREATE TRIGGER audit_no_delete BEFORE DELETE ON audit_log
    FOR EACH ROW EXECUTE FUNCTION audit_immutable();
