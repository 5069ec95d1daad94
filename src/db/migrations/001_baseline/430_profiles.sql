-- The registration authority's certificate profiles and the single DNS
-- provider configuration kept from before named providers existed.

CREATE TABLE cert_profiles (
    id               text NOT NULL,
    identity_type    text NOT NULL,
    -- "*" marks the fallback row of an identity type and usage.
    environment      text NOT NULL,
    usage            text NOT NULL,
    algorithm        text NOT NULL DEFAULT 'EcdsaP256',
    validity_days    integer NOT NULL,
    key_reuse_policy text NOT NULL DEFAULT 'generate_new',
    description      text,
    created_at       ts_text NOT NULL,
    updated_at       ts_text NOT NULL,
    version          integer NOT NULL DEFAULT 1,
    CONSTRAINT cert_profiles_pkey PRIMARY KEY (id),
    CONSTRAINT cert_profiles_identity_type_environment_usage_key
        UNIQUE (identity_type, environment, usage),
    CONSTRAINT ck_cert_profiles_created_at_canonical_ts CHECK (created_at IS NULL OR created_at = ''
        OR created_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$'),
    CONSTRAINT ck_cert_profiles_updated_at_canonical_ts CHECK (updated_at IS NULL OR updated_at = ''
        OR updated_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$')
);

-- At most one row. config_enc is sealed under the CA passphrase in the same
-- form as the named DNS providers.
CREATE TABLE dns_provider_config (
    id         integer NOT NULL DEFAULT 1,
    provider   text NOT NULL,
    config_enc bytea NOT NULL,
    created_at ts_text NOT NULL DEFAULT canonical_now(),
    updated_at ts_text NOT NULL DEFAULT canonical_now(),
    CONSTRAINT dns_provider_config_pkey PRIMARY KEY (id),
    CONSTRAINT dns_provider_config_id_check CHECK (id = 1),
    CONSTRAINT ck_dns_provider_config_created_at_canonical_ts CHECK (created_at IS NULL OR created_at = ''
        OR created_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$'),
    CONSTRAINT ck_dns_provider_config_updated_at_canonical_ts CHECK (updated_at IS NULL OR updated_at = ''
        OR updated_at ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$')
);
