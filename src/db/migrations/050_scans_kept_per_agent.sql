-- An agent's scans may name any host. Two rules keep another agent's scans
-- of a name from costing its holder anything:
--
-- * Scans are kept per endpoint, vantage and agent as they are written: the
--   newest keep-count (retention_config.scans_keep_per_vantage), the newest
--   keep-count of those carrying a certificate, and an asset's last probe.
--   One agent's flood then replaces only its own scans.
-- * A scan by an agent that neither holds (serves) nor declares the name,
--   while another agent does, is a bystander's: reads of the name's history
--   leave it aside.

ALTER TABLE scans ADD COLUMN bystander boolean NOT NULL DEFAULT false;

CREATE FUNCTION scans_mark_bystander() RETURNS trigger
    LANGUAGE plpgsql AS $$
DECLARE
    host text := lower(btrim(NEW.hostname));
BEGIN
    NEW.bystander :=
        NOT EXISTS (SELECT 1 FROM servings sv WHERE sv.hostname = host AND sv.agent_id = NEW.agent_id)
        AND NOT EXISTS (SELECT 1 FROM agent_declared_targets d
                        WHERE d.agent_id = NEW.agent_id AND lower(btrim(d.hostname)) = host)
        AND (EXISTS (SELECT 1 FROM servings sv WHERE sv.hostname = host AND sv.agent_id <> NEW.agent_id)
             OR EXISTS (SELECT 1 FROM agent_declared_targets d
                        WHERE lower(trim(d.hostname)) = host AND d.agent_id <> NEW.agent_id));
    RETURN NEW;
END;
$$;

CREATE TRIGGER scans_mark_bystander BEFORE INSERT ON scans
    FOR EACH ROW WHEN (NEW.agent_id IS NOT NULL AND NEW.hostname IS NOT NULL)
    EXECUTE FUNCTION scans_mark_bystander();

-- Reads only the written keys' own scans, through idx_scans_agent (agent,
-- name, newest first): at most a few keep-counts of rows per key once kept.
-- Rows another writer is trimming at the same moment are skipped, not
-- waited for.
CREATE FUNCTION scans_keep_per_agent() RETURNS trigger
    LANGUAGE plpgsql AS $$
DECLARE
    keep integer;
BEGIN
    SELECT greatest(scans_keep_per_vantage, 1) INTO keep FROM retention_config WHERE id = 1;
    IF keep IS NULL THEN
        RETURN NULL;
    END IF;
    DELETE FROM scans s
    WHERE s.id IN (
        SELECT sc.id FROM scans sc
        WHERE sc.id = ANY (ARRAY(
            SELECT h.id FROM (SELECT DISTINCT agent_id, hostname, vantage FROM added
                              WHERE agent_id IS NOT NULL AND hostname IS NOT NULL) k
            CROSS JOIN LATERAL (
                SELECT x.id,
                    row_number() OVER (ORDER BY x.scanned_at DESC, x.id DESC) AS rn,
                    CASE WHEN x.has_cert THEN row_number() OVER (
                        PARTITION BY x.has_cert ORDER BY x.scanned_at DESC, x.id DESC) END AS cert_rn
                FROM (SELECT o.id, o.scanned_at,
                          COALESCE(strpos(o.cert_info, '"fingerprint_sha256"') > 0, false) AS has_cert
                      FROM scans o
                      WHERE o.agent_id = k.agent_id AND o.hostname = k.hostname
                        AND o.vantage = k.vantage) x) h
            WHERE h.rn > keep AND (h.cert_rn IS NULL OR h.cert_rn > keep)))
          AND NOT EXISTS (SELECT 1 FROM inventory_assets ia WHERE ia.last_probe_scan_id = sc.id)
        FOR UPDATE SKIP LOCKED);
    RETURN NULL;
END;
$$;

CREATE TRIGGER scans_keep_per_agent AFTER INSERT ON scans
    REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION scans_keep_per_agent();
