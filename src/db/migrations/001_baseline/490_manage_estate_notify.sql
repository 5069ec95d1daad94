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

-- Each table's trigger function, written out. An update names the row as it
-- is and, where that differs, as it was. A certificate identity written
-- names its key alone: the listener finds the names the identity has now
-- from it, so only the names it had before, when they changed, are added.
-- Agents are touched on every heartbeat; only what the view shows of them
-- counts.
DO $$
DECLARE
    t text;
    extra text;
    changed text;
BEGIN
    FOREACH t IN ARRAY ARRAY['hostname_records', 'servings', 'scans', 'renewals',
        'agent_declared_targets', 'agents', 'commands', 'certificate_observations',
        'cert_identities', 'cert_deployments', 'renewal_profiles', 'inventory_assets'] LOOP
        extra := '';
        changed := 'TRUE';
        IF t = 'cert_identities' THEN
            extra := $e$
    IF TG_OP = 'DELETE' OR (TG_OP = 'UPDATE' AND (OLD.identity_key, OLD.subject, OLD.sans)
            IS DISTINCT FROM (NEW.identity_key, NEW.subject, NEW.sans)) THEN
        was := concat_ws(E'\n', was, manage_estate_identity_names(OLD.subject, OLD.sans));
    END IF;$e$;
        ELSIF t = 'agents' THEN
            changed := '(OLD.id, OLD.name, OLD.status, OLD.scan_interval_running_seconds)'
                ' IS DISTINCT FROM (NEW.id, NEW.name, NEW.status, NEW.scan_interval_running_seconds)';
        END IF;
        EXECUTE format($f$
CREATE FUNCTION %I() RETURNS trigger
LANGUAGE plpgsql AS $body$
DECLARE
    now_is text := '';
    was text := '';
    payload text;
BEGIN
    IF TG_OP = 'UPDATE' AND NOT (%s) THEN
        RETURN NULL;
    END IF;
    IF TG_OP <> 'DELETE' THEN
        now_is := %s;
    END IF;
    IF TG_OP <> 'INSERT' THEN
        was := %s;
    END IF;%s
    payload := CASE WHEN was = '' OR was = now_is THEN now_is
                    WHEN now_is = '' THEN was
                    ELSE now_is || E'\n' || was END;
    IF payload <> '' THEN
        -- A payload is limited to 8000 bytes (an identity of many names).
        PERFORM pg_notify('manage_estate',
            CASE WHEN octet_length(payload) > 7900 THEN '*' ELSE payload END);
    END IF;
    RETURN NULL;
END;
$body$
$f$, 'manage_estate_changed_' || t, changed, manage_estate_row_tokens(t, 'NEW'),
            manage_estate_row_tokens(t, 'OLD'), extra);
        EXECUTE format('CREATE TRIGGER manage_estate_row AFTER INSERT OR UPDATE OR DELETE ON %I'
            ' FOR EACH ROW EXECUTE FUNCTION %I()', t, 'manage_estate_changed_' || t);
        EXECUTE format('CREATE TRIGGER manage_estate_truncate AFTER TRUNCATE ON %I'
            ' FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_everything()', t);
    END LOOP;
END;
$$;
