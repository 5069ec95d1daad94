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
-- nothing. Each token is sent on its own, so the host that a report's rows
-- all name goes out once (identical payloads of one transaction are sent
-- once).

CREATE FUNCTION manage_estate_everything() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('manage_estate', '*');
    RETURN NULL;
END;
$$;

-- The names an identity had, as tokens: its subject (trimmed for the host
-- rows, as it stood for the replica candidates) and its SAN list's entries.
CREATE FUNCTION manage_estate_identity_names(subject text, sans text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT concat_ws(E'\n', 'h:' || lower(trim(subject)), 'n:' || lower(subject),
        (SELECT string_agg('h:' || m[1], E'\n')
         FROM regexp_matches(lower(COALESCE(sans, '')), '"([^"]*)"', 'g') m))
$$;

-- The announcing triggers' function, which their conditions keep from ever
-- running: a condition sends the row's tokens, as it is and, for the
-- columns whose value changed, as it was, and is always false. It reads the
-- row where the executor holds it, calls no procedural function and queues
-- no trigger event. Its terms are kept small: a statement compiles its
-- triggers' conditions every time it runs, and a report runs many.
CREATE FUNCTION manage_estate_unreached() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RETURN NULL;
END;
$$;

-- Each table's triggers, from the columns its tokens come from. A
-- certificate identity written names its key alone: the listener finds the
-- names the identity has now from it, so only the names it had before,
-- when they changed, are added. Agents are touched on every heartbeat;
-- only what the view shows of them counts.
DO $$
DECLARE
    t text;
    c record;
    token text;
    old_token text;
    ins text[];
    upd text[];
    del text[];
    -- pg_notify returns void, never null: each term is false, and an OR of
    -- them evaluates every one.
    send constant text := 'pg_notify(''manage_estate'', %s) IS NULL';
    -- A payload is limited to 8000 bytes. A name too long for one (no host
    -- name is; lowering may grow it by half) announces everything.
    bounded constant text := 'CASE WHEN octet_length(%1$s) > 5000 THEN ''*'' ELSE %2$s END';
    names_changed constant text := '(OLD.identity_key, OLD.subject, OLD.sans) IS DISTINCT FROM'
        ' (NEW.identity_key, NEW.subject, NEW.sans)';
    -- The names an identity had, with its key.
    old_names constant text := 'CASE WHEN octet_length(manage_estate_identity_names(OLD.subject,'
        ' OLD.sans)) > 7900 THEN ''*'' ELSE ''k:'' || OLD.identity_key || E''\n'''
        ' || manage_estate_identity_names(OLD.subject, OLD.sans) END';
BEGIN
    FOREACH t IN ARRAY ARRAY['hostname_records', 'servings', 'scans', 'renewals',
        'agent_declared_targets', 'agents', 'commands', 'certificate_observations',
        'cert_identities', 'cert_deployments', 'renewal_profiles', 'inventory_assets'] LOOP
        ins := '{}';
        upd := '{}';
        del := '{}';
        -- kind: the token's prefix; col: its column; host: a host name,
        -- canonical as the model keys it.
        FOR c IN
            SELECT v.kind, v.col, v.host, a.atttypid = 'uuid'::regtype AS is_uuid,
                NOT a.attnotnull AS nullable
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
                ('cert_deployments', 'h', 'hostname', true),
                ('cert_deployments', 'a', 'agent_id', false),
                ('renewal_profiles', 'p', 'id', false),
                ('inventory_assets', 'v', 'id', false)) v(tbl, kind, col, host)
            JOIN pg_attribute a ON a.attrelid = v.tbl::regclass AND a.attname = v.col
            WHERE v.tbl = t
        LOOP
            -- The token of the row R, which is NEW or OLD.
            token := CASE
                WHEN c.is_uuid THEN format('%L || R.%I::text', c.kind || ':', c.col)
                WHEN c.host THEN format(bounded, format('R.%I', c.col),
                    format('%L || lower(trim(R.%I))', c.kind || ':', c.col))
                ELSE format(bounded, format('R.%I', c.col),
                    format('%L || R.%I', c.kind || ':', c.col))
            END;
            token := format(send, token);
            IF c.nullable THEN
                token := format('R.%I IS NOT NULL AND %s', c.col, token);
            END IF;
            old_token := replace(token, 'R.', 'OLD.');
            token := replace(token, 'R.', 'NEW.');
            ins := ins || format('(%s)', token);
            upd := upd || format('(%s)', token)
                || format('(OLD.%1$I IS DISTINCT FROM NEW.%1$I AND %2$s)', c.col, old_token);
            del := del || format('(%s)', old_token);
        END LOOP;
        IF t = 'cert_identities' THEN
            upd := upd || format('(%s AND %s)', names_changed, format(send, old_names));
            del := ARRAY[format('(%s)', format(send, old_names))];
        END IF;
        EXECUTE format('CREATE TRIGGER manage_estate_insert AFTER INSERT ON %I FOR EACH ROW'
            ' WHEN (%s) EXECUTE FUNCTION manage_estate_unreached()', t,
            array_to_string(ins, ' OR '));
        EXECUTE format('CREATE TRIGGER manage_estate_update AFTER UPDATE ON %I FOR EACH ROW'
            ' WHEN (%s(%s)) EXECUTE FUNCTION manage_estate_unreached()', t,
            CASE WHEN t = 'agents' THEN
                '(OLD.id, OLD.name, OLD.status, OLD.scan_interval_running_seconds)'
                ' IS DISTINCT FROM (NEW.id, NEW.name, NEW.status,'
                ' NEW.scan_interval_running_seconds) AND ' ELSE '' END,
            array_to_string(upd, ' OR '));
        EXECUTE format('CREATE TRIGGER manage_estate_delete AFTER DELETE ON %I FOR EACH ROW'
            ' WHEN (%s) EXECUTE FUNCTION manage_estate_unreached()', t,
            array_to_string(del, ' OR '));
        EXECUTE format('CREATE TRIGGER manage_estate_truncate AFTER TRUNCATE ON %I'
            ' FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_everything()', t);
    END LOOP;
END;
$$;
