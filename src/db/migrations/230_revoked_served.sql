-- A Manage row tells when the certificate an endpoint serves is revoked:
-- by an observation of it, or by the built-in CA's record of its serial,
-- whose own certificate must be the one served.

-- The lower-case hex SHA-256 of the first certificate of a PEM text, or NULL
-- when the text holds none that decodes: one bad record costs no read.
CREATE FUNCTION pem_certificate_sha256(pem text) RETURNS text
    LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    body text := substring(pem FROM '-----BEGIN CERTIFICATE-----([A-Za-z0-9+/=[:space:]]*)-----END CERTIFICATE-----');
BEGIN
    IF body IS NULL THEN
        RETURN NULL;
    END IF;
    RETURN encode(sha256(decode(regexp_replace(body, '[[:space:]]', '', 'g'), 'base64')), 'hex');
EXCEPTION WHEN OTHERS THEN
    RETURN NULL;
END;
$$;

-- The CA's record revoked (or back, or gone) changes the rows of the
-- certificates of its serial: announced as their identities, as an
-- observation's write is. Only built-in functions and qualified names, so
-- that a writer's search path cannot fail a write.
CREATE FUNCTION manage_estate_send_ca_certs() RETURNS trigger
    LANGUAGE plpgsql AS $$
DECLARE
    names text;
BEGIN
    SELECT string_agg('k:' || i.identity_key, E'\n') INTO names
    FROM public.cert_identities i
    WHERE public.canonical_serial(i.serial) IN (
        public.canonical_serial(CASE WHEN TG_OP = 'INSERT' THEN NULL ELSE OLD.serial END),
        public.canonical_serial(CASE WHEN TG_OP = 'DELETE' THEN NULL ELSE NEW.serial END));
    IF names IS NOT NULL THEN
        PERFORM pg_notify('manage_estate', CASE WHEN octet_length(names) > 7900 THEN '*' ELSE names END);
    END IF;
    RETURN NULL;
END;
$$;

CREATE TRIGGER manage_estate_insert AFTER INSERT ON ca_certs FOR EACH ROW
    WHEN (NEW.revoked <> 0) EXECUTE FUNCTION manage_estate_send_ca_certs();
CREATE TRIGGER manage_estate_update AFTER UPDATE ON ca_certs FOR EACH ROW
    WHEN ((OLD.revoked <> 0 OR NEW.revoked <> 0)
          AND (OLD.revoked, OLD.serial, OLD.cert_pem) IS DISTINCT FROM
              (NEW.revoked, NEW.serial, NEW.cert_pem))
    EXECUTE FUNCTION manage_estate_send_ca_certs();
CREATE TRIGGER manage_estate_delete AFTER DELETE ON ca_certs FOR EACH ROW
    WHEN (OLD.revoked <> 0) EXECUTE FUNCTION manage_estate_send_ca_certs();
CREATE TRIGGER manage_estate_truncate AFTER TRUNCATE ON ca_certs
    FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_everything();
