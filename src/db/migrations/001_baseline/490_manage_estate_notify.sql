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
-- nothing, and a row's tokens are plain expressions, with no query to plan
-- or run. Identical payloads of one transaction are sent once.

CREATE FUNCTION manage_estate_everything() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('manage_estate', '*');
    RETURN NULL;
END;
$$;

-- The tokens of one row, as an expression over `r` (NEW or OLD).
CREATE FUNCTION manage_estate_row_tokens(tbl text, r text) RETURNS text
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    exprs text[];
BEGIN
    exprs := CASE tbl
        WHEN 'hostname_records' THEN ARRAY['''h:'' || lower(trim(r.hostname))']
        WHEN 'servings' THEN ARRAY['''h:'' || lower(trim(r.hostname))']
        WHEN 'scans' THEN ARRAY['''h:'' || lower(trim(r.hostname))', '''t:'' || r.target_id']
        WHEN 'renewals' THEN ARRAY['''r:'' || lower(trim(r.hostname))', '''t:'' || r.target_id']
        WHEN 'agent_declared_targets' THEN
            ARRAY['''h:'' || lower(trim(r.hostname))', '''a:'' || r.agent_id::text']
        WHEN 'agents' THEN ARRAY['''a:'' || r.id::text']
        WHEN 'commands' THEN ARRAY['''a:'' || r.agent_id::text']
        WHEN 'certificate_observations' THEN
            ARRAY['''k:'' || r.identity_key', '''t:'' || r.target_id']
        WHEN 'cert_identities' THEN ARRAY['''k:'' || r.identity_key']
        WHEN 'cert_deployments' THEN
            ARRAY['''h:'' || lower(trim(r.hostname))', '''a:'' || r.agent_id::text']
        WHEN 'renewal_profiles' THEN ARRAY['''p:'' || r.id::text']
        WHEN 'inventory_assets' THEN ARRAY['''v:'' || r.id::text']
    END;
    RETURN replace('concat_ws(E''\n'', ' || array_to_string(exprs, ', ') || ')', 'r.', r || '.');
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

-- Announces a row's tokens as it is and, where that differs, as it was.
-- The triggers call it from their WHEN conditions as each row is written:
-- a condition reads the row where the executor holds it, with no trigger
-- function to call and no copy of the row to make, and being always false
-- it queues no trigger event either.
CREATE FUNCTION manage_estate_announce(now_is text, was text) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
    payload text := CASE WHEN was = '' OR was = now_is THEN now_is
                         WHEN now_is = '' THEN was
                         ELSE now_is || E'\n' || was END;
BEGIN
    IF payload <> '' THEN
        -- A payload is limited to 8000 bytes (an identity of many names).
        payload := pg_notify('manage_estate',
            CASE WHEN octet_length(payload) > 7900 THEN '*' ELSE payload END)::text;
    END IF;
    RETURN false;
END;
$$;

-- The announcing triggers' function, which their conditions keep from ever
-- running.
CREATE FUNCTION manage_estate_unreached() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RETURN NULL;
END;
$$;

-- Each table's triggers. A certificate identity written names its key
-- alone: the listener finds the names the identity has now from it, so
-- only the names it had before, when they changed, are added. Agents are
-- touched on every heartbeat; only what the view shows of them counts.
DO $$
DECLARE
    t text;
    now_is text;
    was text;
    was_deleted text;
    changed text;
BEGIN
    FOREACH t IN ARRAY ARRAY['hostname_records', 'servings', 'scans', 'renewals',
        'agent_declared_targets', 'agents', 'commands', 'certificate_observations',
        'cert_identities', 'cert_deployments', 'renewal_profiles', 'inventory_assets'] LOOP
        now_is := manage_estate_row_tokens(t, 'NEW');
        was := manage_estate_row_tokens(t, 'OLD');
        was_deleted := was;
        changed := '';
        IF t = 'cert_identities' THEN
            was := format($e$concat_ws(E'\n', %s, CASE WHEN (OLD.identity_key, OLD.subject,
                OLD.sans) IS DISTINCT FROM (NEW.identity_key, NEW.subject, NEW.sans)
                THEN manage_estate_identity_names(OLD.subject, OLD.sans) END)$e$, was);
            was_deleted := format($e$concat_ws(E'\n', %s,
                manage_estate_identity_names(OLD.subject, OLD.sans))$e$, was_deleted);
        ELSIF t = 'agents' THEN
            changed := '(OLD.id, OLD.name, OLD.status, OLD.scan_interval_running_seconds)'
                ' IS DISTINCT FROM (NEW.id, NEW.name, NEW.status,'
                ' NEW.scan_interval_running_seconds) AND ';
        END IF;
        EXECUTE format('CREATE TRIGGER manage_estate_insert AFTER INSERT ON %I FOR EACH ROW'
            ' WHEN (manage_estate_announce(%s, %L))'
            ' EXECUTE FUNCTION manage_estate_unreached()', t, now_is, '');
        EXECUTE format('CREATE TRIGGER manage_estate_update AFTER UPDATE ON %I FOR EACH ROW'
            ' WHEN (%s manage_estate_announce(%s, %s))'
            ' EXECUTE FUNCTION manage_estate_unreached()', t, changed, now_is, was);
        EXECUTE format('CREATE TRIGGER manage_estate_delete AFTER DELETE ON %I FOR EACH ROW'
            ' WHEN (manage_estate_announce(%L, %s))'
            ' EXECUTE FUNCTION manage_estate_unreached()', t, '', was_deleted);
        EXECUTE format('CREATE TRIGGER manage_estate_truncate AFTER TRUNCATE ON %I'
            ' FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_everything()', t);
    END LOOP;
END;
$$;
