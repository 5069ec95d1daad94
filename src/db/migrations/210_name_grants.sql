-- A name's holder is granted by the Ostrel, never taken by reporting first
-- or by staying after the holder's removal. An agent holds a name when:
--
-- * it is that agent's own enrolled host name (its certificate's CN); such
--   a name is then held by no other agent, whatever else is recorded;
-- * the Ostrel delivered a certificate of the name to it (a deployment or a
--   completed deliver_cert);
-- * an operator declared the serving through the Ostrel (its newest
--   declare or retract of the name is a declare);
-- * an operator chose it when adopting the name, or the grant was carried
--   over from the rule before this one (rows of name_grants).
--
-- What an agent says of itself (declarations, scans, files) is a claim the
-- operator sees. A name no agent holds has no holder. Grants end with their
-- agent's row, so a removed holder's names go back to no holder.

CREATE TABLE name_grants (
    hostname   text NOT NULL,
    agent_id   uuid NOT NULL,
    how        text NOT NULL,
    granted_by text NOT NULL,
    granted_at ts_text NOT NULL DEFAULT canonical_now(),
    PRIMARY KEY (hostname, agent_id),
    CONSTRAINT name_grants_agent_id_fkey FOREIGN KEY (agent_id)
        REFERENCES agents (id) ON DELETE CASCADE,
    CONSTRAINT chk_name_grants_how CHECK (how = ANY ('{adopted,carried_over}'::text[])),
    CONSTRAINT chk_name_grants_hostname CHECK (hostname <> '' AND hostname = lower(btrim(hostname)))
);
CREATE INDEX idx_name_grants_agent ON name_grants (agent_id);

-- The Manage rows of a name follow its grants.
CREATE FUNCTION name_grants_estate_notify() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('manage_estate', concat_ws(E'\n',
        CASE WHEN TG_OP <> 'INSERT' THEN 'h:' || OLD.hostname END,
        CASE WHEN TG_OP <> 'DELETE' THEN 'h:' || NEW.hostname END));
    RETURN NULL;
END;
$$;
CREATE TRIGGER name_grants_estate_notify AFTER INSERT OR UPDATE OR DELETE ON name_grants
    FOR EACH ROW EXECUTE FUNCTION name_grants_estate_notify();

-- An agent's own host name is held while the agent is there.
CREATE FUNCTION agents_own_host_notify() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'UPDATE' AND OLD.cert_cn IS NOT DISTINCT FROM NEW.cert_cn THEN
        RETURN NULL;
    END IF;
    PERFORM pg_notify('manage_estate', concat_ws(E'\n',
        CASE WHEN TG_OP <> 'INSERT' THEN 'h:' || lower(btrim(OLD.cert_cn)) END,
        CASE WHEN TG_OP <> 'DELETE' THEN 'h:' || lower(btrim(NEW.cert_cn)) END));
    RETURN NULL;
END;
$$;
CREATE TRIGGER agents_own_host_notify AFTER INSERT OR UPDATE OR DELETE ON agents
    FOR EACH ROW EXECUTE FUNCTION agents_own_host_notify();

-- Today's holders keep their names: every agent the rule before this one
-- named for a served name (the first serving's agent among them), so no
-- renewal that runs today stops.
INSERT INTO name_grants (hostname, agent_id, how, granted_by)
SELECT DISTINCT s.hostname, s.agent_id, 'carried_over', 'system:upgrade'
FROM servings s
WHERE s.agent_id IS NOT NULL AND s.hostname = lower(btrim(s.hostname)) AND s.hostname <> ''
  AND serves_by_record(s.hostname, s.agent_id)
ON CONFLICT DO NOTHING;

-- An agent's own enrolled host name, as names are compared.
CREATE INDEX IF NOT EXISTS idx_agents_own_host ON agents (lower(btrim(cert_cn)));

-- Every grant of the name: (agent, how it was made), the own host name's
-- agent alone when the name is one. `how` is one of "own_host_name",
-- "delivered", "declared", "adopted", "carried_over"; an agent may hold a
-- name more than one way. `p_hostname` is the canonical name.
CREATE FUNCTION name_holders(p_hostname text)
RETURNS TABLE (agent_id uuid, how text)
LANGUAGE sql STABLE AS $$
WITH own AS (SELECT a.id FROM agents a WHERE lower(btrim(a.cert_cn)) = p_hostname)
SELECT o.id, 'own_host_name' FROM own o
UNION ALL
SELECT g.agent_id, g.how FROM name_grants g
WHERE g.hostname = p_hostname AND NOT EXISTS (SELECT 1 FROM own)
UNION ALL
SELECT a.id, 'delivered' FROM agents a
WHERE NOT EXISTS (SELECT 1 FROM own)
  AND (a.id IN (SELECT d.agent_id FROM cert_deployments d WHERE lower(d.hostname) = p_hostname)
       OR a.id IN (SELECT c.agent_id FROM commands c
                   WHERE c.command = 'deliver_cert' AND c.status = 'completed'
                   AND jsonb_typeof(c.payload::jsonb -> 'domains') = 'array'
                   AND EXISTS (SELECT 1 FROM jsonb_array_elements(c.payload::jsonb -> 'domains') n
                               WHERE jsonb_typeof(n) = 'string'
                               AND lower(n #>> '{}') = p_hostname)))
UNION ALL
SELECT x.agent_id, 'declared' FROM (
    SELECT DISTINCT ON (c.agent_id) c.agent_id, c.command FROM commands c
    WHERE c.command IN ('declare_serving', 'retract_serving')
      AND c.status IN ('pending', 'delivered', 'completed')
      AND lower(c.payload::jsonb ->> 'hostname') = p_hostname
    ORDER BY c.agent_id, c.created_at DESC, c.id DESC) x
WHERE x.command = 'declare_serving' AND NOT EXISTS (SELECT 1 FROM own)
$$;

-- Whether the agent holds the name by a grant (see name_holders).
CREATE OR REPLACE FUNCTION serves_by_record(p_hostname text, p_agent uuid)
RETURNS boolean
LANGUAGE sql STABLE AS $$
SELECT CASE
    WHEN EXISTS (SELECT 1 FROM agents a WHERE lower(btrim(a.cert_cn)) = p_hostname)
    THEN EXISTS (SELECT 1 FROM agents a
                 WHERE a.id = p_agent AND lower(btrim(a.cert_cn)) = p_hostname)
    ELSE EXISTS (SELECT 1 FROM name_grants g
                 WHERE g.hostname = p_hostname AND g.agent_id = p_agent)
      OR EXISTS (SELECT 1 FROM cert_deployments d
                 WHERE d.agent_id = p_agent AND lower(d.hostname) = p_hostname)
      OR EXISTS (SELECT 1 FROM commands c
                 WHERE c.agent_id = p_agent AND c.command = 'deliver_cert'
                 AND c.status = 'completed'
                 AND jsonb_typeof(c.payload::jsonb -> 'domains') = 'array'
                 AND EXISTS (SELECT 1 FROM jsonb_array_elements(c.payload::jsonb -> 'domains') n
                             WHERE jsonb_typeof(n) = 'string' AND lower(n #>> '{}') = p_hostname))
      OR COALESCE((SELECT c.command = 'declare_serving' FROM commands c
                   WHERE c.agent_id = p_agent
                   AND c.command IN ('declare_serving', 'retract_serving')
                   AND c.status IN ('pending', 'delivered', 'completed')
                   AND lower(c.payload::jsonb ->> 'hostname') = p_hostname
                   ORDER BY c.created_at DESC, c.id DESC LIMIT 1), false)
END
$$;

-- Whether any existing agent holds the name.
CREATE FUNCTION name_has_holder(p_hostname text)
RETURNS boolean
LANGUAGE sql STABLE AS $$
SELECT EXISTS (SELECT 1 FROM name_holders(p_hostname))
$$;

-- For what an agent's own reports may shape (the name's probe ports, the
-- declarations that reserve it): the holders, or anyone while the name has
-- none. Never for issuance.
CREATE FUNCTION serves_or_unheld(p_hostname text, p_agent uuid)
RETURNS boolean
LANGUAGE sql STABLE AS $$
SELECT serves_by_record(p_hostname, p_agent) OR NOT name_has_holder(p_hostname)
$$;

-- What the Manage row shows of a name's holder:
-- {"holders":[{"vesko","vesko_id","grants":[how...]}],
--  "claimants":[{"vesko","vesko_id","evidence":[...]}]}, holders by name.
-- A claimant is an active agent that is no holder and declares the name,
-- scans it, or holds a file of the certificate last seen served on it (by
-- the Ostrel's own probe when it has one; evidence "declares", "scans",
-- "holds_file", in that order).
CREATE FUNCTION name_holder_facts(p_hostname text)
RETURNS jsonb
LANGUAGE sql STABLE AS $$
WITH held AS (
    SELECT h.agent_id, array_agg(DISTINCT h.how) AS hows FROM name_holders(p_hostname) h
    GROUP BY h.agent_id),
served AS (
    SELECT 'sha256:' || lower(cert_info_json(sc.cert_info) ->> 'fingerprint_sha256') AS fp
    FROM scans sc
    WHERE sc.hostname = p_hostname
      AND cert_info_json(sc.cert_info) ->> 'fingerprint_sha256' IS NOT NULL
    ORDER BY (sc.vantage = 'external') DESC, sc.scanned_at DESC, sc.id DESC LIMIT 1),
evidence AS (
    SELECT a.id, a.name,
        EXISTS (SELECT 1 FROM agent_declared_targets d
                WHERE d.agent_id = a.id AND lower(trim(d.hostname)) = p_hostname) AS declares,
        EXISTS (SELECT 1 FROM scans sc
                WHERE sc.hostname = p_hostname AND sc.agent_id = a.id) AS scans,
        EXISTS (SELECT 1 FROM certificate_observations o
                JOIN cert_identities i ON i.identity_key = o.identity_key
                JOIN served ON i.fingerprint_sha256 = served.fp
                WHERE o.agent_id = a.id AND o.cert_file_path IS NOT NULL AND o.cert_file_path <> ''
                  AND strpos(o.cert_file_path, '/backups/archive/') = 0
                  AND o.cert_file_path_retired_at IS NULL) AS holds_file
    FROM (SELECT d.agent_id FROM agent_declared_targets d
          WHERE lower(trim(d.hostname)) = p_hostname
          UNION SELECT sc.agent_id FROM scans sc
          WHERE sc.hostname = p_hostname AND sc.agent_id IS NOT NULL
          UNION SELECT s.agent_id FROM servings s WHERE s.hostname = p_hostname) c
    JOIN agents a ON a.id = c.agent_id AND a.status = 'active'
    WHERE NOT EXISTS (SELECT 1 FROM held WHERE held.agent_id = a.id))
SELECT jsonb_build_object(
    'holders', COALESCE((SELECT jsonb_agg(jsonb_build_object(
                             'vesko', a.name, 'vesko_id', a.id::text,
                             'grants', to_jsonb(ARRAY(
                                 SELECT g FROM unnest(ARRAY['own_host_name', 'declared', 'adopted',
                                                            'delivered', 'carried_over']) g
                                 WHERE g = ANY (held.hows)))) ORDER BY a.name)
                         FROM held JOIN agents a ON a.id = held.agent_id), '[]'::jsonb),
    'claimants', COALESCE((SELECT jsonb_agg(jsonb_build_object(
                               'vesko', e.name, 'vesko_id', e.id::text,
                               'evidence', to_jsonb(ARRAY(
                                   SELECT x FROM (VALUES (1, 'declares', e.declares),
                                                         (2, 'scans', e.scans),
                                                         (3, 'holds_file', e.holds_file)) v(n, x, on_)
                                   WHERE v.on_ ORDER BY v.n))) ORDER BY e.name)
                           FROM evidence e), '[]'::jsonb))
$$;
