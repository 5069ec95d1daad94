-- Each change names what it touched: the agent, host name, certificate
-- identity (and the fingerprint and serial it is looked up by), inventory
-- asset or scanned target of the row, as it was and as it is; 'global' for
-- what no one key names. A repeat looks only at the keys its own writes
-- read, so another agent's change leaves it alone. Every key is written
-- lower case and trimmed, as a repeat asks for it.
DROP TABLE report_repeat.changes;
CREATE TABLE report_repeat.changes (
    key text NOT NULL,
    xid xid8 NOT NULL,
    at  timestamptz NOT NULL DEFAULT clock_timestamp(),
    PRIMARY KEY (key, xid)
);
CREATE INDEX idx_report_repeat_changes_at ON report_repeat.changes (at);

-- The trigger's arguments are 'global' or 'prefix:column'; a truncate, or a
-- trigger that names none, is a change for all. Only built-in
-- functions are called, so that a writer's search path cannot fail a write.
CREATE OR REPLACE FUNCTION report_repeat_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    versions jsonb[] := ARRAY[]::jsonb[];
BEGIN
    IF TG_LEVEL = 'STATEMENT' OR TG_NARGS = 0 THEN
        INSERT INTO report_repeat.changes (key, xid) VALUES ('global', pg_current_xact_id())
        ON CONFLICT DO NOTHING;
        RETURN NULL;
    END IF;
    IF TG_OP <> 'INSERT' THEN
        versions := versions || to_jsonb(OLD);
    END IF;
    IF TG_OP <> 'DELETE' THEN
        versions := versions || to_jsonb(NEW);
    END IF;
    INSERT INTO report_repeat.changes (key, xid)
    SELECT DISTINCT k.key, pg_current_xact_id() FROM (
        SELECT 'global' AS key FROM unnest(TG_ARGV) AS a(arg) WHERE a.arg = 'global'
        UNION ALL
        SELECT split_part(a.arg, ':', 1) || ':' || lower(btrim(v.row ->> split_part(a.arg, ':', 2)))
            FROM unnest(TG_ARGV) AS a(arg), unnest(versions) AS v(row)
            WHERE a.arg <> 'global') AS k
    WHERE k.key IS NOT NULL
    ON CONFLICT DO NOTHING;
    RETURN NULL;
END;
$$;

-- The triggers again, with their conditions, naming their keys.
DO $$
DECLARE
    t record;
    g record;
BEGIN
    FOR t IN SELECT * FROM (VALUES
        ('agents', ARRAY['agent:id']),
        ('cert_identities', ARRAY['identity:identity_key', 'fingerprint:fingerprint', 'serial:serial']),
        ('certificate_observations', ARRAY['agent:vesko_id', 'agent:agent_id']),
        ('hostname_records', ARRAY['host:hostname']),
        ('servings', ARRAY['agent:agent_id', 'host:hostname']),
        ('inventory_assets', ARRAY['asset:asset_key']),
        ('agent_declared_targets', ARRAY['agent:agent_id', 'host:hostname']),
        ('watchlist', ARRAY['global']),
        ('renewals', ARRAY['target:target_id']),
        ('adoption_checklist', ARRAY['global']),
        ('adoption_gate_results', ARRAY['global']),
        ('cert_deployments', ARRAY['agent:agent_id', 'host:hostname']),
        ('commands', ARRAY['agent:agent_id'])
    ) AS v(name, keys)
    LOOP
        FOR g IN SELECT tg.tgname, pg_get_triggerdef(tg.oid) AS def FROM pg_trigger tg
                 WHERE tg.tgrelid = format('public.%I', t.name)::regclass
                 AND tg.tgname LIKE 'report\_repeat\_%' AND tg.tgname <> 'report_repeat_truncate'
        LOOP
            EXECUTE format('DROP TRIGGER %I ON %I', g.tgname, t.name);
            EXECUTE replace(g.def, 'report_repeat_changed()',
                format('report_repeat_changed(%s)',
                       (SELECT string_agg(quote_literal(k), ', ') FROM unnest(t.keys) AS k)));
        END LOOP;
    END LOOP;
END;
$$;

-- Another agent's status decides whether its declarations hold names.
CREATE TRIGGER report_repeat_status AFTER UPDATE ON agents FOR EACH ROW
    WHEN (OLD.status IS DISTINCT FROM NEW.status)
    EXECUTE FUNCTION report_repeat_changed('global');
