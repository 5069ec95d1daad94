-- One certificate, one identity: fingerprints are compared and stored in one
-- form, "sha256:" and 64 lower-case hex digits. Earlier builds kept a scan's
-- fingerprint as the agent spelled it (upper case, colons, a "SHA256:"
-- prefix) and lower-cased a disk certificate's, so one certificate could
-- hold two identities. Each such pair is folded into one: its observations
-- meet under the one key, two observations of one place become the older
-- one (what pointed at the other points at it), and the stored digests of
-- deployments and scans take the one form too.

-- The one form of a fingerprint (NULL for a text that is none), as the
-- program computes it.
CREATE OR REPLACE FUNCTION canonical_sha256_fingerprint(fp text) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE
        WHEN b ~ '^[0-9A-Fa-f]{64}$' THEN 'sha256:' || lower(b)
        WHEN b ~ '^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}$' THEN 'sha256:' || lower(replace(b, ':', ''))
    END
    FROM (SELECT regexp_replace(regexp_replace(fp, '^[[:space:]]*([sS][hH][aA]256:[[:space:]]*)*', ''),
                                '[[:space:]]+$', '') AS b) t
$$;

-- Folds whatever is stored in another spelling; returns the number of
-- identities folded into another. Safe to run again: a second run finds
-- nothing.
CREATE OR REPLACE FUNCTION fold_certificate_fingerprints() RETURNS bigint
    LANGUAGE plpgsql AS $$
DECLARE
    folded bigint;
BEGIN
    -- Identities keyed by a fingerprint spelt otherwise, and the key each takes.
    CREATE TEMP TABLE fingerprint_fold ON COMMIT DROP AS
    SELECT identity_key AS old_key, canonical_sha256_fingerprint(identity_key) AS new_key
    FROM cert_identities
    WHERE fingerprint <> '' AND identity_key = fingerprint
      AND canonical_sha256_fingerprint(identity_key) IS NOT NULL
      AND canonical_sha256_fingerprint(identity_key) <> identity_key;
    GET DIAGNOSTICS folded = ROW_COUNT;

    IF folded > 0 THEN
        -- The identity under its one key: the one already there, else the
        -- oldest of its spellings; the earliest creation of them all.
        INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial, subject,
            issuer, not_before, not_after, sans, key_type, signature_algorithm, created_at,
            updated_at, issuer_dn)
        SELECT DISTINCT ON (f.new_key) f.new_key, f.new_key, f.new_key, i.serial, i.subject,
            i.issuer, i.not_before, i.not_after, i.sans, i.key_type, i.signature_algorithm,
            i.created_at, i.updated_at, i.issuer_dn
        FROM fingerprint_fold f JOIN cert_identities i ON i.identity_key = f.old_key
        WHERE NOT EXISTS (SELECT 1 FROM cert_identities c WHERE c.identity_key = f.new_key)
        ORDER BY f.new_key, i.created_at, i.identity_key;
        UPDATE cert_identities c SET created_at = e.created_at
        FROM (SELECT f.new_key, min(i.created_at) AS created_at
              FROM fingerprint_fold f JOIN cert_identities i ON i.identity_key = f.old_key
              GROUP BY f.new_key) e
        WHERE c.identity_key = e.new_key AND c.created_at > e.created_at;

        -- Observations of one place (target, Vesko) under the folded key: the
        -- oldest stays, with what the others knew.
        CREATE TEMP TABLE observation_fold ON COMMIT DROP AS
        SELECT o.id, first_value(o.id) OVER w AS survivor,
               first_value(o.id) OVER (PARTITION BY o.key, o.target_id, o.vesko_id
                   ORDER BY COALESCE(o.last_observed_at, o.discovered_at) DESC, o.id) AS freshest
        FROM (SELECT o.*, COALESCE(f.new_key, o.identity_key) AS key
              FROM certificate_observations o
              LEFT JOIN fingerprint_fold f ON f.old_key = o.identity_key
              WHERE o.identity_key IN (SELECT old_key FROM fingerprint_fold
                                       UNION SELECT new_key FROM fingerprint_fold)) o
        WINDOW w AS (PARTITION BY o.key, o.target_id, o.vesko_id ORDER BY o.discovered_at, o.id);

        UPDATE certificate_observations s SET
            cert_file_path = fr.cert_file_path,
            cert_file_path_retired_at = fr.cert_file_path_retired_at,
            cert_files = COALESCE(fr.cert_files, s.cert_files),
            last_observed_at = g.last_observed_at,
            revoked = g.revoked,
            revoked_at = COALESCE(s.revoked_at, g.revoked_at),
            revoke_reason = COALESCE(s.revoke_reason, g.revoke_reason),
            authority_key_identifier_hex = COALESCE(s.authority_key_identifier_hex, g.aki),
            serial_der_hex = COALESCE(s.serial_der_hex, g.serial_der_hex),
            ari_cert_id = COALESCE(s.ari_cert_id, g.ari_cert_id),
            agent_id = COALESCE(s.agent_id, g.agent_id)
        FROM (SELECT f.survivor, max(f.freshest) AS freshest,
                     max(o.last_observed_at) AS last_observed_at, bool_or(o.revoked) AS revoked,
                     min(o.revoked_at) FILTER (WHERE o.revoked) AS revoked_at,
                     (array_agg(o.revoke_reason ORDER BY o.revoked_at)
                         FILTER (WHERE o.revoked AND o.revoke_reason IS NOT NULL))[1] AS revoke_reason,
                     max(o.authority_key_identifier_hex) AS aki,
                     max(o.serial_der_hex) AS serial_der_hex, max(o.ari_cert_id) AS ari_cert_id,
                     (array_agg(o.agent_id) FILTER (WHERE o.agent_id IS NOT NULL))[1] AS agent_id
              FROM observation_fold f JOIN certificate_observations o ON o.id = f.id
              GROUP BY f.survivor HAVING count(*) > 1) g
        JOIN certificate_observations fr ON fr.id = g.freshest
        WHERE s.id = g.survivor;

        -- What pointed at a folded observation points at the one kept.
        UPDATE renewals r SET certificate_id = f.survivor
        FROM observation_fold f WHERE r.certificate_id = f.id AND f.id <> f.survivor;
        UPDATE renewals r SET new_cert_id = f.survivor
        FROM observation_fold f WHERE r.new_cert_id = f.id AND f.id <> f.survivor;
        DELETE FROM acme_ari_state a USING observation_fold f
        WHERE a.certificate_id = f.id AND f.id <> f.survivor
          AND EXISTS (SELECT 1 FROM acme_ari_state k WHERE k.certificate_id = f.survivor);
        UPDATE acme_ari_state a SET certificate_id = f.survivor
        FROM observation_fold f WHERE a.certificate_id = f.id AND f.id <> f.survivor;
        DELETE FROM certificate_observations o USING observation_fold f
        WHERE o.id = f.id AND f.id <> f.survivor;
        UPDATE certificate_observations o SET identity_key = f.new_key
        FROM fingerprint_fold f WHERE o.identity_key = f.old_key;

        -- Key paths: one per identity and agent, the latest recorded.
        DELETE FROM certificate_key_paths WHERE ctid IN (
            SELECT c FROM (SELECT k.ctid AS c, row_number() OVER (
                PARTITION BY COALESCE(f.new_key, k.identity_key), k.agent_id
                ORDER BY k.recorded_at DESC, k.identity_key) AS n
                FROM certificate_key_paths k
                LEFT JOIN fingerprint_fold f ON f.old_key = k.identity_key
                WHERE k.identity_key IN (SELECT old_key FROM fingerprint_fold
                                         UNION SELECT new_key FROM fingerprint_fold)) r
            WHERE r.n > 1);
        UPDATE certificate_key_paths k SET identity_key = f.new_key
        FROM fingerprint_fold f WHERE k.identity_key = f.old_key;

        DELETE FROM cert_identities WHERE identity_key IN (SELECT old_key FROM fingerprint_fold);
        DROP TABLE observation_fold;
    END IF;
    DROP TABLE fingerprint_fold;

    -- The digests stored beside the keys.
    UPDATE cert_identities SET fingerprint_sha256 = canonical_sha256_fingerprint(fingerprint_sha256)
    WHERE canonical_sha256_fingerprint(fingerprint_sha256) <> fingerprint_sha256;
    UPDATE cert_deployments SET deployed_fingerprint = canonical_sha256_fingerprint(deployed_fingerprint)
    WHERE canonical_sha256_fingerprint(deployed_fingerprint) <> deployed_fingerprint;
    UPDATE cert_deployments SET served_fingerprint = canonical_sha256_fingerprint(served_fingerprint)
    WHERE canonical_sha256_fingerprint(served_fingerprint) <> served_fingerprint;
    -- A scan's certificate keeps its digest as 64 digits, as the program
    -- writes it now; only the served certificate's own member is read.
    UPDATE scans s SET cert_info = replace(s.cert_info,
            '"fingerprint_sha256":"' || j.fp || '"',
            '"fingerprint_sha256":"' || substr(canonical_sha256_fingerprint(j.fp), 8) || '"')
    FROM (SELECT id, cert_info_json(cert_info) ->> 'fingerprint_sha256' AS fp FROM scans
          WHERE strpos(cert_info, '"fingerprint_sha256"') > 0) j
    WHERE s.id = j.id AND j.fp !~ '^[0-9a-f]{64}$'
      AND canonical_sha256_fingerprint(j.fp) IS NOT NULL;
    RETURN folded;
END;
$$;

SELECT fold_certificate_fingerprints();
