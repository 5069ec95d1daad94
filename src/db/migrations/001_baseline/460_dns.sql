-- Named DNS-01 providers. Renewal profiles name a row by id without a
-- foreign key, so removing a provider never silently re-points a profile.

CREATE TABLE dns_providers (
    id         text PRIMARY KEY,
    name       text NOT NULL,
    provider   text NOT NULL,
    config_enc bytea NOT NULL,
    created_at ts_text NOT NULL,
    updated_at ts_text NOT NULL,
    CONSTRAINT chk_dns_providers_provider CHECK (provider IN ('cloudflare', 'route53', 'gcloud'))
);
