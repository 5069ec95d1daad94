-- Whether the Ostrel's own records make an agent a server of a host name,
-- whatever the agent itself reports: the agent of the name's first recorded
-- serving (its holder; any agent while the name has no serving yet), an
-- agent the Ostrel delivered a certificate of the name to (a deployment or
-- a completed deliver_cert), or one the operator declared the serving for
-- through the Ostrel (its newest declare or retract of the name is a
-- declare). An agent's own declarations, files and scans prove nothing:
-- they are a claim the operator sees. `p_hostname` is the canonical name.
CREATE OR REPLACE FUNCTION serves_by_record(p_hostname text, p_agent uuid)
RETURNS boolean
LANGUAGE sql STABLE AS $$
SELECT COALESCE((SELECT s.agent_id = p_agent FROM servings s
                 WHERE s.hostname = p_hostname ORDER BY s.created_at, s.id LIMIT 1), true)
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
$$;

-- The look-ups above, per agent.
CREATE INDEX IF NOT EXISTS idx_cert_deployments_agent_hostname
    ON cert_deployments (agent_id, lower(hostname));
CREATE INDEX IF NOT EXISTS idx_commands_agent_serving_record
    ON commands (agent_id, command, created_at DESC)
    WHERE command IN ('deliver_cert', 'declare_serving', 'retract_serving');
