-- The conditions of the repeat triggers on the tables a report stamps name
-- their columns one by one: a row turned into JSON twice per update cost
-- several times what the update itself does. A column added to one of
-- these tables must be added to its condition here too (a test holds the
-- conditions to the tables' columns).
DO $$
DECLARE
    t record;
    cols text[];
    cond text;
BEGIN
    -- (table, the time stamps a repeat moves, what else counts as a change, keys)
    FOR t IN SELECT * FROM (VALUES
        ('agents', ARRAY['last_seen', 'last_seen_from_ip'], NULL, ARRAY['agent:id']),
        ('cert_identities', ARRAY['updated_at'], NULL,
         ARRAY['identity:identity_key', 'fingerprint:fingerprint', 'serial:serial']),
        ('certificate_observations', ARRAY['last_observed_at'], NULL,
         ARRAY['agent:vesko_id', 'agent:agent_id']),
        ('hostname_records', ARRAY['last_served_observed_at', 'updated_at'],
         '((OLD.last_served_observed_at IS DISTINCT FROM NEW.last_served_observed_at)'
         ' <> (OLD.updated_at IS DISTINCT FROM NEW.updated_at))', ARRAY['host:hostname']),
        ('servings', ARRAY['last_vesko_seen_at', 'updated_at'],
         '((OLD.last_vesko_seen_at IS DISTINCT FROM NEW.last_vesko_seen_at)'
         ' <> (OLD.updated_at IS DISTINCT FROM NEW.updated_at))',
         ARRAY['agent:agent_id', 'host:hostname']),
        ('inventory_assets',
         ARRAY['risk_score', 'last_probe_score', 'last_probe_scan_id', 'last_probe_at', 'updated_at'],
         '(OLD.updated_at IS DISTINCT FROM NEW.updated_at'
         ' AND OLD.last_probe_at IS NOT DISTINCT FROM NEW.last_probe_at)', ARRAY['asset:asset_key'])
    ) AS v(name, stamps, extra, keys)
    LOOP
        SELECT array_agg(quote_ident(c.column_name::text) ORDER BY c.ordinal_position) INTO cols
        FROM information_schema.columns c
        WHERE c.table_schema = 'public' AND c.table_name = t.name
        AND c.column_name::text <> ALL (t.stamps);
        cond := format('ROW(%s) IS DISTINCT FROM ROW(%s)',
            (SELECT string_agg('OLD.' || c, ', ') FROM unnest(cols) AS c),
            (SELECT string_agg('NEW.' || c, ', ') FROM unnest(cols) AS c));
        IF t.extra IS NOT NULL THEN
            cond := cond || ' OR ' || t.extra;
        END IF;
        EXECUTE format('DROP TRIGGER report_repeat_update ON %I', t.name);
        EXECUTE format('CREATE TRIGGER report_repeat_update AFTER UPDATE ON %I FOR EACH ROW'
            ' WHEN (%s) EXECUTE FUNCTION report_repeat_changed(%s)', t.name, cond,
            (SELECT string_agg(quote_literal(k), ', ') FROM unnest(t.keys) AS k));
    END LOOP;
END;
$$;
