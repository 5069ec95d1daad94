-- A report that repeats its agent's previous one may skip re-asserting rows
-- when nothing they depend on changed since that report's write. Every
-- transaction that changes a row a report's write reads or re-asserts leaves
-- its id here (bookkeeping, apart from the estate's tables); a repeat's own time stamps (last seen, last observed, the
-- served proof's time, the probe's) do not count, provided they move as a
-- report moves them. A write remembers the snapshot it began with; a later
-- repeat checks that no transaction it could not see has changed anything.
CREATE SCHEMA IF NOT EXISTS report_repeat;
-- A database whose public schema was dropped and migrated again still has
-- this one: its changes belong to rows that are gone.
DROP TABLE IF EXISTS report_repeat.changes;
CREATE TABLE report_repeat.changes (
    xid xid8 PRIMARY KEY,
    at  timestamptz NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX idx_report_repeat_changes_at ON report_repeat.changes (at);

CREATE FUNCTION report_repeat_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO report_repeat.changes (xid) VALUES (pg_current_xact_id()) ON CONFLICT DO NOTHING;
    RETURN NULL;
END;
$$;

DO $$
DECLARE
    t record;
    cond text;
BEGIN
    -- (table, the time stamps a repeat moves, what else counts as a change,
    -- which rows count at all, written of R)
    FOR t IN SELECT * FROM (VALUES
        ('agents', ARRAY['last_seen', 'last_seen_from_ip'], NULL, NULL),
        ('cert_identities', ARRAY['updated_at'], NULL, NULL),
        ('certificate_observations', ARRAY['last_observed_at'], NULL, NULL),
        -- The proof's time and the row's move together, or it is a change.
        ('hostname_records', ARRAY['last_served_observed_at', 'updated_at'],
         '((OLD.last_served_observed_at IS DISTINCT FROM NEW.last_served_observed_at)'
         ' <> (OLD.updated_at IS DISTINCT FROM NEW.updated_at))', NULL),
        ('servings', ARRAY['last_vesko_seen_at', 'updated_at'],
         '((OLD.last_vesko_seen_at IS DISTINCT FROM NEW.last_vesko_seen_at)'
         ' <> (OLD.updated_at IS DISTINCT FROM NEW.updated_at))', NULL),
        -- What a scan writes of its asset's probe.
        ('inventory_assets',
         ARRAY['risk_score', 'last_probe_score', 'last_probe_scan_id', 'last_probe_at', 'updated_at'],
         '(OLD.updated_at IS DISTINCT FROM NEW.updated_at'
         ' AND OLD.last_probe_at IS NOT DISTINCT FROM NEW.last_probe_at)', NULL),
        ('agent_declared_targets', NULL, NULL, NULL),
        ('watchlist', NULL, NULL, NULL),
        ('renewals', NULL, NULL, NULL),
        ('adoption_checklist', NULL, NULL, NULL),
        ('adoption_gate_results', NULL, NULL, NULL),
        ('cert_deployments', NULL, NULL, NULL),
        -- The commands that make an agent a name's server by the records.
        ('commands', NULL, NULL,
         'R.command IN (''deliver_cert'', ''declare_serving'', ''retract_serving'')')
    ) AS v(name, stamps, extra, rows)
    LOOP
        cond := CASE WHEN t.stamps IS NULL THEN 'OLD.* IS DISTINCT FROM NEW.*'
            ELSE format('(to_jsonb(OLD) - %L::text[]) IS DISTINCT FROM (to_jsonb(NEW) - %L::text[])',
                        t.stamps, t.stamps) END;
        IF t.extra IS NOT NULL THEN
            cond := cond || ' OR ' || t.extra;
        END IF;
        IF t.rows IS NOT NULL THEN
            cond := format('(%s OR %s) AND (%s)', replace(t.rows, 'R.', 'OLD.'),
                           replace(t.rows, 'R.', 'NEW.'), cond);
        END IF;
        EXECUTE format('CREATE TRIGGER report_repeat_insert AFTER INSERT ON %I FOR EACH ROW'
            ' WHEN (%s) EXECUTE FUNCTION report_repeat_changed()', t.name,
            COALESCE(replace(t.rows, 'R.', 'NEW.'), 'true'));
        EXECUTE format('CREATE TRIGGER report_repeat_delete AFTER DELETE ON %I FOR EACH ROW'
            ' WHEN (%s) EXECUTE FUNCTION report_repeat_changed()', t.name,
            COALESCE(replace(t.rows, 'R.', 'OLD.'), 'true'));
        EXECUTE format('CREATE TRIGGER report_repeat_update AFTER UPDATE ON %I FOR EACH ROW'
            ' WHEN (%s) EXECUTE FUNCTION report_repeat_changed()', t.name, cond);
        EXECUTE format('CREATE TRIGGER report_repeat_truncate AFTER TRUNCATE ON %I'
            ' FOR EACH STATEMENT EXECUTE FUNCTION report_repeat_changed()', t.name);
    END LOOP;
END;
$$;
