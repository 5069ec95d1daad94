-- The Manage estate model is kept current from these notifications: every
-- statement that writes a table the Manage view reads names what it touched
-- on the channel manage_estate, one token a line ("h:" a host name, "r:" a
-- host name renewed, "a:" an agent, "t:" a scan target, "k:" a certificate
-- identity, "n:" the subject, as it stood, of an identity whose names
-- changed, "p:" a renewal profile, "v:" an inventory asset). "*" means everything: a TRUNCATE, or a
-- statement touching too much for one payload. Writes by any process are
-- seen; a restore recreates these triggers and its caller announces "*".

CREATE FUNCTION manage_estate_announce(tokens text[]) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    payload text;
BEGIN
    SELECT string_agg(DISTINCT t, E'\n') INTO payload FROM unnest(tokens) t WHERE t IS NOT NULL;
    IF payload IS NULL THEN
        RETURN;
    END IF;
    -- A payload is limited to 8000 bytes.
    IF octet_length(payload) > 7900 THEN
        payload := '*';
    END IF;
    PERFORM pg_notify('manage_estate', payload);
END;
$$;

CREATE FUNCTION manage_estate_everything() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('manage_estate', '*');
    RETURN NULL;
END;
$$;

-- Where the tokens of one table's rows come from, one token x a row of it;
-- `rows` is a transition table or a query over one. Each kind of token is
-- a plain projection of its own: a lateral list of them per row cost the
-- writers more than the rest of the trigger.
CREATE FUNCTION manage_estate_token_source(tbl text, rows text) RETURNS text
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    exprs text[];
    parts text[] := '{}';
    e text;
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
        WHEN 'cert_identities' THEN
            ARRAY['''k:'' || r.identity_key', '''h:'' || lower(trim(r.subject))',
                  '''n:'' || lower(r.subject)']
        WHEN 'cert_deployments' THEN
            ARRAY['''h:'' || lower(trim(r.hostname))', '''a:'' || r.agent_id::text']
        WHEN 'renewal_profiles' THEN ARRAY['''p:'' || r.id::text']
        WHEN 'inventory_assets' THEN ARRAY['''v:'' || r.id::text']
    END;
    FOREACH e IN ARRAY exprs LOOP
        parts := parts || ('SELECT ' || e || ' AS x FROM ' || rows || ' r');
    END LOOP;
    IF tbl = 'cert_identities' THEN
        parts := parts || ('SELECT ''h:'' || m[1] FROM ' || rows || ' r,'
            ' regexp_matches(lower(COALESCE(r.sans, '''')), ''"([^"]*)"'', ''g'') m');
    END IF;
    RETURN '(' || array_to_string(parts, ' UNION ALL ') || ') s';
END;
$$;

-- Each table's trigger function reads its transition tables in statements
-- of its own, written out here: planned once per connection, not on every
-- statement that writes the table. An update reads the tokens of both
-- tables, not copies of their (wide) rows. A certificate identity written
-- names its key alone: the listener finds the names the identity has now
-- from it, so only names it had before and no longer has are announced.
DO $$
DECLARE
    t text;
    inserted text;
    deleted text;
    updated text;
BEGIN
    FOREACH t IN ARRAY ARRAY['hostname_records', 'servings', 'scans', 'renewals',
        'agent_declared_targets', 'agents', 'commands', 'certificate_observations',
        'cert_identities', 'cert_deployments', 'renewal_profiles', 'inventory_assets'] LOOP
        inserted := manage_estate_token_source(t, 'manage_new_rows');
        deleted := manage_estate_token_source(t, 'manage_old_rows');
        IF t = 'cert_identities' THEN
            inserted := '(SELECT ''k:'' || r.identity_key AS x FROM manage_new_rows r) s';
            deleted := manage_estate_token_source(t, '(SELECT * FROM manage_old_rows o'
                ' WHERE NOT EXISTS (SELECT 1 FROM manage_new_rows n'
                ' WHERE n.identity_key = o.identity_key AND n.subject IS NOT DISTINCT FROM o.subject'
                ' AND n.sans IS NOT DISTINCT FROM o.sans))');
        END IF;
        updated := '(SELECT x FROM ' || inserted || ' UNION ALL SELECT x FROM ' || deleted || ') u';
        IF t = 'cert_identities' THEN
            deleted := manage_estate_token_source(t, 'manage_old_rows');
        END IF;
        EXECUTE format($f$
CREATE FUNCTION %I() RETURNS trigger
LANGUAGE plpgsql AS $body$
DECLARE
    payload text;
BEGIN
    IF TG_OP = 'INSERT' THEN
        SELECT string_agg(DISTINCT x, E'\n') INTO payload FROM %s;
    ELSIF TG_OP = 'DELETE' THEN
        SELECT string_agg(DISTINCT x, E'\n') INTO payload FROM %s;
    ELSE
        SELECT string_agg(DISTINCT x, E'\n') INTO payload FROM %s;
    END IF;
    IF payload IS NOT NULL THEN
        -- A payload is limited to 8000 bytes.
        PERFORM pg_notify('manage_estate',
            CASE WHEN octet_length(payload) > 7900 THEN '*' ELSE payload END);
    END IF;
    RETURN NULL;
END;
$body$
$f$, 'manage_estate_changed_' || t, inserted, deleted, updated);
    END LOOP;
END;
$$;

-- Agents are touched on every heartbeat; only what the view shows of them counts.
CREATE FUNCTION manage_estate_agents_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM manage_estate_announce(ARRAY(
        SELECT 'a:' || n.id::text FROM manage_new_rows n JOIN manage_old_rows o ON o.id = n.id
        WHERE (o.name, o.status, o.scan_interval_running_seconds)
              IS DISTINCT FROM (n.name, n.status, n.scan_interval_running_seconds)
        UNION ALL
        SELECT 'a:' || o.id::text FROM manage_old_rows o
        WHERE NOT EXISTS (SELECT 1 FROM manage_new_rows n WHERE n.id = o.id)));
    RETURN NULL;
END;
$$;

DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['hostname_records', 'servings', 'scans', 'renewals',
        'agent_declared_targets', 'agents', 'commands', 'certificate_observations',
        'cert_identities', 'cert_deployments', 'renewal_profiles', 'inventory_assets'] LOOP
        EXECUTE format('CREATE TRIGGER manage_estate_insert AFTER INSERT ON %I'
            ' REFERENCING NEW TABLE AS manage_new_rows'
            ' FOR EACH STATEMENT EXECUTE FUNCTION %I()', t, 'manage_estate_changed_' || t);
        EXECUTE format('CREATE TRIGGER manage_estate_delete AFTER DELETE ON %I'
            ' REFERENCING OLD TABLE AS manage_old_rows'
            ' FOR EACH STATEMENT EXECUTE FUNCTION %I()', t, 'manage_estate_changed_' || t);
        EXECUTE format('CREATE TRIGGER manage_estate_update AFTER UPDATE ON %I'
            ' REFERENCING OLD TABLE AS manage_old_rows NEW TABLE AS manage_new_rows'
            ' FOR EACH STATEMENT EXECUTE FUNCTION %I()', t,
            CASE WHEN t = 'agents' THEN 'manage_estate_agents_changed'
                 ELSE 'manage_estate_changed_' || t END);
        EXECUTE format('CREATE TRIGGER manage_estate_truncate AFTER TRUNCATE ON %I'
            ' FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_everything()', t);
    END LOOP;
END;
$$;
