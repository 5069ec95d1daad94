-- The Manage estate model is kept current from these notifications: every
-- statement that writes a table the Manage view reads names what it touched
-- on the channel manage_estate, one token a line ("h:" a host name, "r:" a
-- host name renewed, "a:" an agent, "t:" a scan target, "k:" a certificate
-- identity, "p:" a renewal profile, "v:" an inventory asset). "*" means everything: a TRUNCATE, or a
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

-- The statement that lists the tokens of one table's rows; `rows` is a
-- transition table's name. The trigger function runs it itself: transition
-- tables are visible to its own statements only.
CREATE FUNCTION manage_estate_token_query(tbl text, rows text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE tbl
        WHEN 'hostname_records' THEN
            'SELECT array_agg(''h:'' || lower(trim(hostname))) FROM ' || rows
        WHEN 'servings' THEN
            'SELECT array_agg(''h:'' || lower(trim(hostname))) FROM ' || rows
        WHEN 'scans' THEN
            'SELECT array_agg(x) FROM ' || rows || ' r, LATERAL (VALUES (''h:'' || lower(trim(r.hostname))),'
            ' (''t:'' || r.target_id)) v(x)'
        WHEN 'renewals' THEN
            'SELECT array_agg(x) FROM ' || rows || ' r, LATERAL (VALUES (''r:'' || lower(trim(r.hostname))),'
            ' (''t:'' || r.target_id)) v(x)'
        WHEN 'agent_declared_targets' THEN
            'SELECT array_agg(x) FROM ' || rows || ' r, LATERAL (VALUES (''h:'' || lower(trim(r.hostname))),'
            ' (''a:'' || r.agent_id::text)) v(x)'
        WHEN 'agents' THEN
            'SELECT array_agg(''a:'' || id::text) FROM ' || rows
        WHEN 'commands' THEN
            'SELECT array_agg(''a:'' || agent_id::text) FROM ' || rows
        WHEN 'certificate_observations' THEN
            'SELECT array_agg(x) FROM ' || rows || ' r, LATERAL (VALUES (''k:'' || r.identity_key),'
            ' (''t:'' || r.target_id)) v(x)'
        WHEN 'cert_identities' THEN
            'SELECT array_agg(x) FROM ' || rows || ' r, LATERAL (SELECT ''k:'' || r.identity_key'
            ' UNION ALL SELECT ''h:'' || lower(trim(r.subject))'
            ' UNION ALL SELECT ''h:'' || m[1] FROM regexp_matches(lower(COALESCE(r.sans, '''')),'
            ' ''"([^"]*)"'', ''g'') m) v(x)'
        WHEN 'cert_deployments' THEN
            'SELECT array_agg(x) FROM ' || rows || ' r, LATERAL (VALUES (''h:'' || lower(trim(r.hostname))),'
            ' (''a:'' || r.agent_id::text)) v(x)'
        WHEN 'renewal_profiles' THEN
            'SELECT array_agg(''p:'' || id::text) FROM ' || rows
        WHEN 'inventory_assets' THEN
            'SELECT array_agg(''v:'' || id::text) FROM ' || rows
    END
$$;

CREATE FUNCTION manage_estate_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    old_tokens text[];
    new_tokens text[];
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        EXECUTE manage_estate_token_query(TG_TABLE_NAME, 'manage_old_rows') INTO old_tokens;
    END IF;
    IF TG_OP IN ('UPDATE', 'INSERT') THEN
        EXECUTE manage_estate_token_query(TG_TABLE_NAME, 'manage_new_rows') INTO new_tokens;
    END IF;
    PERFORM manage_estate_announce(COALESCE(old_tokens, '{}') || COALESCE(new_tokens, '{}'));
    RETURN NULL;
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
            ' FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_changed()', t);
        EXECUTE format('CREATE TRIGGER manage_estate_delete AFTER DELETE ON %I'
            ' REFERENCING OLD TABLE AS manage_old_rows'
            ' FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_changed()', t);
        EXECUTE format('CREATE TRIGGER manage_estate_update AFTER UPDATE ON %I'
            ' REFERENCING OLD TABLE AS manage_old_rows NEW TABLE AS manage_new_rows'
            ' FOR EACH STATEMENT EXECUTE FUNCTION %I()', t,
            CASE WHEN t = 'agents' THEN 'manage_estate_agents_changed'
                 ELSE 'manage_estate_changed' END);
        EXECUTE format('CREATE TRIGGER manage_estate_truncate AFTER TRUNCATE ON %I'
            ' FOR EACH STATEMENT EXECUTE FUNCTION manage_estate_everything()', t);
    END LOOP;
END;
$$;
