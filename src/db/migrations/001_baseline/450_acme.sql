-- The ACME client: the registry of public ACME CAs and the accounts opened
-- at them. Secrets in both tables are sealed under the CA passphrase.

CREATE TABLE acme_providers (
    id                    text PRIMARY KEY,
    display_name          text NOT NULL,
    builtin               boolean NOT NULL DEFAULT false,
    directory_url         text NOT NULL,
    staging_directory_url text,
    caa_issuer_domain     text NOT NULL,
    requires_eab          boolean NOT NULL DEFAULT false,
    eab_kid               text,
    eab_hmac_enc          bytea,
    supports_ari          boolean NOT NULL DEFAULT false,
    dup_cert_limit        integer,
    dup_cert_window_days  integer,
    required_key_family   text,
    created_at            ts_text NOT NULL,
    updated_at            ts_text NOT NULL,
    eab_fetch_kind        text,
    CONSTRAINT chk_acme_providers_dup_cert_pair CHECK
        ((dup_cert_limit IS NULL) = (dup_cert_window_days IS NULL)),
    CONSTRAINT chk_acme_providers_eab_fetch_kind CHECK (eab_fetch_kind IS NULL OR eab_fetch_kind = 'zerossl'),
    CONSTRAINT chk_acme_providers_key_family CHECK (required_key_family IS NULL
        OR required_key_family IN ('rsa', 'ecdsa'))
);

INSERT INTO acme_providers (id, display_name, builtin, directory_url, staging_directory_url,
                            caa_issuer_domain, requires_eab, supports_ari, dup_cert_limit,
                            dup_cert_window_days, required_key_family, eab_fetch_kind,
                            created_at, updated_at)
VALUES
    ('letsencrypt', 'Let''s Encrypt', true, 'https://acme-v02.api.letsencrypt.org/directory',
     'https://acme-staging-v02.api.letsencrypt.org/directory', 'letsencrypt.org', false, true,
     5, 7, NULL, NULL, '2026-08-16T00:00:00+00:00', '2026-08-16T00:00:00+00:00'),
    ('zerossl', 'ZeroSSL', true, 'https://acme.zerossl.com/v2/DV90', NULL, 'sectigo.com', true, true,
     NULL, NULL, NULL, 'zerossl', '2026-08-16T00:00:00+00:00', '2026-08-16T00:00:00+00:00'),
    ('google', 'Google Trust Services', true, 'https://dv.acme-v02.api.pki.goog/directory', NULL,
     'pki.goog', true, true, NULL, NULL, NULL, NULL,
     '2026-08-16T00:00:00+00:00', '2026-08-16T00:00:00+00:00'),
    ('sslcom-rsa', 'SSL.com (RSA)', true, 'https://acme.ssl.com/sslcom-dv-rsa', NULL, 'ssl.com',
     false, true, NULL, NULL, 'rsa', NULL, '2026-08-16T00:00:00+00:00', '2026-08-16T00:00:00+00:00'),
    ('sslcom-ecc', 'SSL.com (ECDSA)', true, 'https://acme.ssl.com/sslcom-dv-ecc', NULL, 'ssl.com',
     false, true, NULL, NULL, 'ecdsa', NULL, '2026-08-16T00:00:00+00:00', '2026-08-16T00:00:00+00:00')
ON CONFLICT (id) DO NOTHING;

-- A renewal profile must name a known provider.
ALTER TABLE renewal_profiles ADD CONSTRAINT renewal_profiles_provider_id_fkey
    FOREIGN KEY (provider_id) REFERENCES acme_providers (id);

-- One row per account, keyed by the composite account key.
CREATE TABLE acme_accounts (
    id            text PRIMARY KEY,
    creds_enc     bytea NOT NULL,
    email         text NOT NULL,
    updated_by    text NOT NULL,
    created_at    ts_text NOT NULL,
    updated_at    ts_text NOT NULL,
    provider_id   text NOT NULL DEFAULT 'letsencrypt',
    environment   text NOT NULL DEFAULT 'production',
    directory_url text NOT NULL DEFAULT 'https://acme-v02.api.letsencrypt.org/directory',
    CONSTRAINT acme_accounts_provider_id_fkey FOREIGN KEY (provider_id) REFERENCES acme_providers (id),
    CONSTRAINT chk_acme_accounts_environment CHECK (environment IN ('production', 'staging'))
);
