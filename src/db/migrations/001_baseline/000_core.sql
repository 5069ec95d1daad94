-- Shared pieces of the baseline: the canonical time text and the settings store.

-- Every stored time is text: UTC RFC 3339, YYYY-MM-DDTHH:MM:SS, optionally
-- "." and one or more digits, then "+00:00"; ASCII digits only. NULL and
-- empty text are accepted as "no time".
-- Every stored time runs this check, so it is split for speed: the LIKE
-- patterns fix where each separator stands, and the regex then only has to
-- see ASCII digits in pairs between them, which its matcher does in a handful
-- of states (a position-by-position pattern costs it a new state per
-- character). Together they accept exactly the form above.
CREATE DOMAIN ts_text AS text
    CHECK (VALUE IS NULL OR VALUE = ''
           OR (VALUE LIKE '____-__-__T__:__:__+00:00' OR VALUE LIKE '____-__-__T__:__:__._%+00:00')
              AND VALUE ~ '^[0-9]{2}([0-9]{2}[-T:])*[0-9]{2}([.][0-9]+)?[+][0-9:]*$');

-- The canonical form the database itself writes: six fraction digits.
CREATE FUNCTION canonical_now() RETURNS text
    LANGUAGE sql VOLATILE
    AS $$ SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US') || '+00:00' $$;

-- The form in which serials are compared and keyed, as core::canonical_serial
-- makes it: hex, upper case, whole octets without leading zero octets ("00"
-- for zero); ":" and blanks dropped; NULL for anything that is not hex.
CREATE FUNCTION canonical_serial(serial text) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$
    SELECT CASE WHEN d = '' OR length(d) > 64 OR d !~ '^[0-9A-F]+$' THEN NULL
                WHEN ltrim(d, '0') = '' THEN '00'
                WHEN length(ltrim(d, '0')) % 2 = 1 THEN '0' || ltrim(d, '0')
                ELSE ltrim(d, '0') END
    FROM (SELECT upper(translate(serial, E': \t\n\r', '')) AS d) AS s
    $$;

CREATE TABLE ostrel_settings (
    key        text PRIMARY KEY,
    value      text NOT NULL,
    updated_at ts_text NOT NULL DEFAULT canonical_now()
);
