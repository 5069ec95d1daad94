-- Shared pieces of the baseline: the canonical time text and the settings store.

-- Every stored time is text: UTC RFC 3339 with "+00:00", optional fraction.
-- NULL and empty text are accepted as "no time".
CREATE DOMAIN ts_text AS text
    CHECK (VALUE IS NULL OR VALUE = ''
           OR VALUE ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?[+]00:00$');

-- The canonical form the database itself writes: six fraction digits.
CREATE FUNCTION canonical_now() RETURNS text
    LANGUAGE sql VOLATILE
    AS $$ SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US') || '+00:00' $$;

CREATE TABLE ostrel_settings (
    key        text PRIMARY KEY,
    value      text NOT NULL,
    updated_at ts_text NOT NULL DEFAULT canonical_now()
);
