-- The domains the Ostrel may order from public ACME CAs, stored exactly as
-- given (callers normalise).
CREATE TABLE acme_domain_allowlist (
    domain     text NOT NULL,
    created_at ts_text NOT NULL DEFAULT canonical_now(),
    CONSTRAINT acme_domain_allowlist_pkey PRIMARY KEY (domain)
);

-- Whether a text casts to jsonb (PostgreSQL 15 has no IS JSON). Scan
-- cert_info is free text; a row that does not parse must not fail a query.
CREATE FUNCTION text_is_jsonb(value text) RETURNS boolean
    LANGUAGE plpgsql IMMUTABLE
    AS $$
BEGIN
    IF value IS NULL THEN
        RETURN false;
    END IF;
    PERFORM value::jsonb;
    RETURN true;
EXCEPTION WHEN others THEN
    RETURN false;
END;
$$;
