-- The digest of each issued certificate's public key (SubjectPublicKeyInfo
-- SHA-256, lower-case hex), so that enrollment can tell a key the CA has
-- already certified. Rows written before this column are filled in by the
-- server from their PEM the first time it looks ('' for one that does not
-- parse).
ALTER TABLE ca_certs ADD COLUMN IF NOT EXISTS public_key_sha256 text;

CREATE INDEX IF NOT EXISTS idx_ca_certs_public_key_sha256
    ON ca_certs (public_key_sha256) WHERE public_key_sha256 IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_ca_certs_public_key_unfilled
    ON ca_certs (id) WHERE public_key_sha256 IS NULL;
