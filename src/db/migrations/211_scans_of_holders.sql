-- Only the name's holder (serves_by_record, migration 210) and the replicas
-- the Ostrel proved score its endpoint. An agent that declares the name in
-- its own report is a claimant, and its scans are a bystander's as long as
-- some agent holds the name. While no agent holds it, every scan counts.

-- Whether the Ostrel put a certificate naming the host on the agent: an
-- install or a replica delivery recorded its key path there.
CREATE FUNCTION proven_replica_of(p_hostname text, p_agent uuid)
RETURNS boolean
LANGUAGE sql STABLE AS $$
SELECT EXISTS (
    SELECT 1 FROM certificate_key_paths k
    JOIN cert_identities i ON i.identity_key = k.identity_key
    WHERE k.agent_id = p_agent AND k.source IN ('install', 'replica_delivery')
      AND (lower(btrim(i.subject)) IN (p_hostname, 'service:' || p_hostname)
           OR strpos(lower(COALESCE(i.sans, '')), '"' || p_hostname || '"') > 0
           OR (strpos(p_hostname, '.') > 1
               AND strpos(lower(COALESCE(i.sans, '')),
                          '"*' || substr(p_hostname, strpos(p_hostname, '.')) || '"') > 0)))
$$;

CREATE OR REPLACE FUNCTION scans_mark_bystander() RETURNS trigger
    LANGUAGE plpgsql AS $$
DECLARE
    host text := lower(btrim(NEW.hostname));
BEGIN
    NEW.bystander := name_has_holder(host)
        AND NOT serves_by_record(host, NEW.agent_id)
        AND NOT proven_replica_of(host, NEW.agent_id);
    RETURN NEW;
END;
$$;

-- The scans kept so far are judged by the same rule.
UPDATE scans s SET bystander = x.bystander
FROM (SELECT sc.id, name_has_holder(lower(btrim(sc.hostname)))
             AND NOT serves_by_record(lower(btrim(sc.hostname)), sc.agent_id)
             AND NOT proven_replica_of(lower(btrim(sc.hostname)), sc.agent_id) AS bystander
      FROM scans sc WHERE sc.agent_id IS NOT NULL AND sc.hostname IS NOT NULL) x
WHERE s.id = x.id AND s.bystander IS DISTINCT FROM x.bystander;
