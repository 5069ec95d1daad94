-- The Manage estate model is kept current from these notifications: every
-- row written to a table the Manage view reads names what it touched on the
-- channel manage_estate, one token a line ("h:" a host name, "r:" a host
-- name renewed, "a:" an agent, "t:" a scan target, "k:" a certificate
-- identity, "n:" the subject, as it stood, of an identity whose names
-- changed, "p:" a renewal profile, "v:" an inventory asset). "*" means
-- everything: a TRUNCATE, or a row of too many names for one payload.
-- Writes by any process are seen; a restore
-- recreates these triggers and its caller announces "*".
--
-- The triggers fire for each row: a statement that writes no row costs
-- nothing. Identical payloads of one transaction are sent once.

CREATE FUNCTION manage_estate_everything() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('manage_estate', '*');
    RETURN NULL;
END;
$$;

-- The announcing triggers' function, which their conditions keep from ever
-- running: a condition sends the row's tokens and is always false, so no
-- trigger event is queued. A statement compiles its triggers' conditions
-- every time it runs, and a report runs many: each condition is a call of
-- a table's sending function, whose plans the session keeps and whose
-- columns are written out, not looped over.
CREATE FUNCTION manage_estate_unreached() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RETURN NULL;
END;
$$;

-- Each table's sending function and triggers, from the columns its tokens
-- come from. manage_estate_send_<table> takes each column as it was and as
-- it is (null where the row is new or gone) and sends, as one payload, the
-- token of each value as it is and, where it changed, as it was: a report
-- writes some forty rows, and a notification a row costs less than one a
-- token. A null value sends nothing. Host names go out canonical, as the
-- model keys them. A payload is limited to 8000 bytes: a row whose tokens
-- are too long for one (no host name is; lowering may grow it by half)
-- announces everything.
--
-- A certificate identity written names its key: the listener finds the
-- names the identity has now from it. When its key, subject or SANs change
-- (or it is deleted), the names it had are added: its subject (trimmed for
-- the host rows, as it stood for the replica candidates) and its SAN list's
-- entries. Only built-in functions are called, so that a writer's search
-- path cannot fail a write. Agents are touched on every heartbeat; only
-- what the view shows of them counts.
DO $$
DECLARE
    t text;
    c record;
    params text[];
    tokens text[];
    body text;
    ins text[];
    upd text[];
    del text[];
    value text;
    names_had constant text := E'    IF was_identity_key IS NOT NULL AND (was_identity_key,'
        ' was_subject, was_sans) IS DISTINCT FROM (now_identity_key, now_subject, now_sans)'
        ' THEN\n        names := concat_ws(E''\\n'', names, ''h:'' || lower(trim(was_subject)),'
        ' ''n:'' || lower(was_subject), (SELECT string_agg(''h:'' || m[1], E''\\n'')'
        ' FROM regexp_matches(lower(COALESCE(was_sans, '''')), ''"([^"]*)"'', ''g'') m));\n'
        '    END IF;\n';
BEGIN
    FOREACH t IN ARRAY ARRAY['hostname_records', 'servings', 'scans', 'renewals',
        'agent_declared_targets', 'agents', 'commands', 'certificate_observations',
        'cert_identities', 'cert_deployments', 'renewal_profiles', 'inventory_assets'] LOOP
        params := '{}';
        tokens := '{}';
        ins := '{}';
        upd := '{}';
        del := '{}';
        -- kind: the token's prefix (none: a column the function reads
        -- otherwise); col: its column; host: a host name.
        FOR c IN
            SELECT v.kind, v.col, v.host, format_type(a.atttypid, NULL) AS type
            FROM (VALUES
                ('hostname_records', 'h', 'hostname', true),
                ('servings', 'h', 'hostname', true),
                ('scans', 'h', 'hostname', true),
                ('scans', 't', 'target_id', false),
                ('renewals', 'r', 'hostname', true),
                ('renewals', 't', 'target_id', false),
                ('agent_declared_targets', 'h', 'hostname', true),
                ('agent_declared_targets', 'a', 'agent_id', false),
                ('agents', 'a', 'id', false),
                ('commands', 'a', 'agent_id', false),
                ('certificate_observations', 'k', 'identity_key', false),
                ('certificate_observations', 't', 'target_id', false),
                ('cert_identities', 'k', 'identity_key', false),
                ('cert_identities', NULL, 'subject', false),
                ('cert_identities', NULL, 'sans', false),
                ('cert_deployments', 'h', 'hostname', true),
                ('cert_deployments', 'a', 'agent_id', false),
                ('renewal_profiles', 'p', 'id', false),
                ('inventory_assets', 'v', 'id', false)) v(tbl, kind, col, host)
            JOIN pg_attribute a ON a.attrelid = v.tbl::regclass AND a.attname = v.col
            WHERE v.tbl = t
        LOOP
            params := params || format('%I %s', 'was_' || c.col, c.type)
                || format('%I %s', 'now_' || c.col, c.type);
            IF c.kind IS NOT NULL THEN
                value := CASE WHEN c.host THEN 'lower(trim(%I))' ELSE '%I::text' END;
                tokens := tokens
                    || format('%L || %s', c.kind || ':', format(value, 'now_' || c.col))
                    || format('CASE WHEN %1$I IS DISTINCT FROM %2$I THEN %3$L || %4$s END',
                        'was_' || c.col, 'now_' || c.col, c.kind || ':',
                        format(value, 'was_' || c.col));
            END IF;
            ins := ins || format('NULL, NEW.%I', c.col);
            upd := upd || format('OLD.%1$I, NEW.%1$I', c.col);
            del := del || format('OLD.%I, NULL', c.col);
        END LOOP;
        body := format(E'    names := concat_ws(E''\\n'', %s);\n', array_to_string(tokens, ', '))
            || CASE WHEN t = 'cert_identities' THEN names_had ELSE '' END
            || E'    IF names <> '''' THEN\n'
               '        sent := pg_notify(''manage_estate'', CASE WHEN octet_length(names) > 7900'
               ' THEN ''*'' ELSE names END) IS NULL;\n    END IF;\n';
        EXECUTE format(E'CREATE FUNCTION %I(%s) RETURNS boolean LANGUAGE plpgsql AS $f$\n'
            'DECLARE\n    names text;\n    sent boolean;\nBEGIN\n%s    RETURN false;\nEND;\n$f$',
            'manage_estate_send_' || t, array_to_string(params, ', '), body);
        EXECUTE format('CREATE TRIGGER manage_estate_insert AFTER INSERT ON %I FOR EACH ROW'
            ' WHEN (%I(%s)) EXECUTE FUNCTION manage_estate_unreached()', t,
            'manage_estate_send_' || t, array_to_string(ins, ', '));
        EXECUTE format('CREATE TRIGGER manage_estate_update AFTER UPDATE ON %I FOR EACH ROW'
            ' WHEN (%s%I(%s)) EXECUTE FUNCTION manage_estate_unreached()', t,
            CASE WHEN t = 'agents' THEN
                '(OLD.id, OLD.name, OLD.status, OLD.scan_interval_running_seconds)'
                ' IS DISTINCT FROM (NEW.id, NEW.name, NEW.status,'
                ' NEW.scan_interval_running_seconds) AND ' ELSE '' END,
            'manage_estate_send_' || t, array_to_string(upd, ', '));
        EXECUTE format('CREATE TRIGGER manage_estate_delete AFTER DELETE ON %I FOR EACH ROW'
            ' WHEN (%I(%s)) EXECUTE FUNCTION manage_estate_unreached()', t,
            'manage_estate_send_' || t, array_to_string(del, ', '));
        EXECUTE format('CREATE TRIGGER manage_estate_truncate AFTER TRUNCATE ON %I'
            ' FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_everything()', t);
    END LOOP;
END;
$$;
