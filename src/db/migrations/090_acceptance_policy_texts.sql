-- A stored envelope is its frame (the text around its policies) and the
-- texts of its policies, each text kept once for the run of envelope
-- versions that carried it: an enrollment writes the one or two policies it
-- changed instead of the whole fleet's document. acceptance_policies stays
-- readable as before, whole documents included.
ALTER TABLE acceptance_policies RENAME TO acceptance_policy_envelopes;
ALTER INDEX idx_acceptance_policies_current RENAME TO idx_acceptance_policy_envelopes_current;
ALTER TABLE acceptance_policy_envelopes ALTER COLUMN payload DROP NOT NULL;
-- payload_head ends with the policies' opening bracket, payload_tail
-- starts with their closing one; a row with a payload is a whole document.
ALTER TABLE acceptance_policy_envelopes ADD COLUMN payload_head text, ADD COLUMN payload_tail text;
ALTER TABLE acceptance_policy_envelopes ADD CONSTRAINT chk_acceptance_policy_envelopes_form
    CHECK (payload IS NOT NULL OR (payload_head IS NOT NULL AND payload_tail IS NOT NULL));

-- A policy's text in the envelope versions first_version up to, not
-- including, until_version (none: up to the newest).
CREATE TABLE acceptance_policy_texts (
    tenant_id     text NOT NULL,
    fleet_scope   text NOT NULL,
    resource_id   text NOT NULL,
    first_version bigint NOT NULL,
    until_version bigint,
    policy        text NOT NULL,
    CONSTRAINT acceptance_policy_texts_pkey
        PRIMARY KEY (tenant_id, fleet_scope, resource_id, first_version),
    CONSTRAINT chk_acceptance_policy_texts_run
        CHECK (until_version IS NULL OR until_version > first_version)
);
-- The newest envelope's texts, which the next build closes or keeps.
CREATE UNIQUE INDEX idx_acceptance_policy_texts_open
    ON acceptance_policy_texts (tenant_id, fleet_scope, resource_id) WHERE until_version IS NULL;

-- The policies of one stored envelope, joined in resource order.
CREATE FUNCTION acceptance_policy_texts_of(p_tenant text, p_scope text, p_version bigint)
RETURNS text LANGUAGE sql STABLE AS $$
    SELECT COALESCE(string_agg(t.policy, ',' ORDER BY t.resource_id), '')
      FROM acceptance_policy_texts t
     WHERE t.tenant_id = p_tenant AND t.fleet_scope = p_scope AND t.first_version <= p_version
       AND (t.until_version IS NULL OR t.until_version > p_version)
$$;

CREATE VIEW acceptance_policies AS
SELECT e.id, e.tenant_id, e.fleet_scope, e.version,
       COALESCE(e.payload,
                (e.payload_head || acceptance_policy_texts_of(e.tenant_id, e.fleet_scope, e.version)
                 || e.payload_tail)::jsonb) AS payload,
       e.signature, e.signing_key_id, e.generated_at
  FROM acceptance_policy_envelopes e;
ALTER VIEW acceptance_policies ALTER COLUMN id SET DEFAULT nextval('acceptance_policies_id_seq');
ALTER VIEW acceptance_policies ALTER COLUMN tenant_id SET DEFAULT 'default';
ALTER VIEW acceptance_policies ALTER COLUMN fleet_scope SET DEFAULT 'default';

-- A row written through the view is a whole document.
CREATE FUNCTION acceptance_policies_insert() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO acceptance_policy_envelopes
        (id, tenant_id, fleet_scope, version, payload, signature, signing_key_id, generated_at)
    VALUES (NEW.id, NEW.tenant_id, NEW.fleet_scope, NEW.version, NEW.payload, NEW.signature,
            NEW.signing_key_id, NEW.generated_at);
    RETURN NEW;
END
$$;
CREATE TRIGGER acceptance_policies_insert INSTEAD OF INSERT ON acceptance_policies
    FOR EACH ROW EXECUTE FUNCTION acceptance_policies_insert();

-- The stored documents move into the new form: per resource, the runs of
-- consecutive envelope versions with the same policy.
CREATE TEMP TABLE stored_envelopes ON COMMIT DROP AS
SELECT tenant_id, fleet_scope, version, payload,
       row_number() OVER (PARTITION BY tenant_id, fleet_scope ORDER BY version) AS n
  FROM acceptance_policy_envelopes;

CREATE TEMP TABLE stored_policies ON COMMIT DROP AS
SELECT e.tenant_id, e.fleet_scope, e.version, e.n, p.value->>'resource_id' AS resource_id,
       p.value::text AS policy
  FROM stored_envelopes e
 CROSS JOIN LATERAL jsonb_array_elements(e.payload->'policies') p
 WHERE jsonb_typeof(e.payload->'policies') = 'array'
   AND jsonb_typeof(p.value->'resource_id') = 'string';

INSERT INTO acceptance_policy_texts
    (tenant_id, fleet_scope, resource_id, first_version, until_version, policy)
SELECT r.tenant_id, r.fleet_scope, r.resource_id, r.first_version, next.version, r.policy
  FROM (SELECT tenant_id, fleet_scope, resource_id, policy, min(version) AS first_version,
               max(n) AS last_n
          FROM (SELECT s.*, s.n - row_number() OVER (PARTITION BY tenant_id, fleet_scope,
                                                     resource_id, policy ORDER BY s.n) AS run
                  FROM stored_policies s) runs
         GROUP BY tenant_id, fleet_scope, resource_id, policy, run) r
  LEFT JOIN stored_envelopes next
    ON next.tenant_id = r.tenant_id AND next.fleet_scope = r.fleet_scope AND next.n = r.last_n + 1
 ORDER BY 1, 2, 3, 4;

-- A document leaves its whole value only where its texts give it back.
UPDATE acceptance_policy_envelopes e
   SET payload_head = '{"policies":[',
       payload_tail = '],' || substr((e.payload - 'policies')::text, 2)
 WHERE jsonb_typeof(e.payload->'policies') = 'array' AND e.payload - 'policies' <> '{}'::jsonb;
UPDATE acceptance_policy_envelopes e
   SET payload = NULL
 WHERE e.payload_head IS NOT NULL
   AND (e.payload_head || acceptance_policy_texts_of(e.tenant_id, e.fleet_scope, e.version)
        || e.payload_tail)::jsonb = e.payload;
UPDATE acceptance_policy_envelopes
   SET payload_head = NULL, payload_tail = NULL
 WHERE payload IS NOT NULL;
