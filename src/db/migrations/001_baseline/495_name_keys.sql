-- The names a certificate identity answers to, for the one-host questions
-- (held by which Vesko, installed where, which predecessor): its lower-cased
-- subject and SANs. A SAN list that is not a JSON array of strings adds '"',
-- which no host name equals, so such rows are always looked at; the
-- question's own name test still decides. So does a list with an escape in
-- it: its text's quoted runs, which name tests match, are not its names.
CREATE FUNCTION cert_name_keys(subject text, sans text) RETURNS text[]
    LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    parsed jsonb;
BEGIN
    IF sans IS NULL THEN
        RETURN ARRAY[lower(subject)];
    END IF;
    BEGIN
        parsed := sans::jsonb;
    EXCEPTION WHEN others THEN
        RETURN ARRAY[lower(subject), '"'];
    END;
    IF jsonb_typeof(parsed) <> 'array' OR EXISTS (
        SELECT 1 FROM jsonb_array_elements(parsed) e WHERE jsonb_typeof(e) <> 'string') THEN
        RETURN ARRAY[lower(subject), '"'];
    END IF;
    RETURN ARRAY[lower(subject)] || ARRAY(SELECT lower(e) FROM jsonb_array_elements_text(parsed) e)
        || CASE WHEN strpos(sans, E'\\') > 0 THEN ARRAY['"'] ELSE ARRAY[]::text[] END;
END $$;
-- Without the pending list, a lookup never scans the names of a whole
-- intake not yet merged.
CREATE INDEX idx_cert_identities_name_keys ON cert_identities USING gin (cert_name_keys(subject, sans))
    WITH (fastupdate = off);

-- A host's newest scan whatever the case of its stored name.
CREATE INDEX idx_scans_hostname_lower ON scans (lower(hostname), scanned_at DESC, id DESC);
