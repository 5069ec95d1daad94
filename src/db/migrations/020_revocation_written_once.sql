-- A certificate's revocation is written once: its first record is the one
-- the CA publishes. Earlier builds let a second revocation move the time and
-- reason on ca_certs; put back those of the first record.
CREATE INDEX IF NOT EXISTS idx_ca_revocations_serial_number
    ON ca_revocations (canonical_serial(cert_serial));

UPDATE ca_certs c
   SET revoked = 1, revoked_at = f.revoked_at, revoke_reason = f.reason
  FROM (SELECT DISTINCT ON (canonical_serial(cert_serial))
               canonical_serial(cert_serial) AS n, revoked_at, reason
          FROM ca_revocations
         ORDER BY canonical_serial(cert_serial), revoked_at, id) f
 WHERE canonical_serial(c.serial) = f.n
   AND (c.revoked <> 1 OR c.revoked_at IS DISTINCT FROM f.revoked_at
        OR c.revoke_reason IS DISTINCT FROM f.reason);
