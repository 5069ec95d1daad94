-- A deployment nobody needs to probe any more is retired instead of staying
-- pending for ever: its renewal closed on other proof, or a newer install on
-- its endpoint took its place.
ALTER TABLE cert_deployments DROP CONSTRAINT cert_deployments_verification_status_check;
ALTER TABLE cert_deployments ADD CONSTRAINT cert_deployments_verification_status_check
    CHECK (verification_status IN ('pending', 'verified', 'mismatch', 'failed', 'not_probed',
                                   'retired'));

-- The newer installs on one endpoint, found per due row.
CREATE INDEX idx_cert_deployments_endpoint ON cert_deployments (hostname, port, created_at);

UPDATE cert_deployments d
   SET verification_status = 'retired',
       last_error = 'renewal closed; the post-install check is no longer needed',
       updated_at = canonical_now()
  FROM renewals r
 WHERE r.id = d.renewal_id AND d.verification_status = 'pending' AND r.status = 'closed';

-- Replacement reports to the ACME CA still to be made (due, or failed and
-- tried again by the sweep), found without reading every renewal.
CREATE INDEX idx_renewals_ari_report_outstanding ON renewals (started_at DESC)
    WHERE metadata ->> 'ari_replacement_status' IN ('due', 'error');
