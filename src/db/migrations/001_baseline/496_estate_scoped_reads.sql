-- What the Manage estate model reads again for a few hosts at a time.
-- The scans of the names under a wildcard, found by the name's ending.
CREATE INDEX idx_scans_hostname_reversed ON scans USING spgist (reverse(hostname));
-- The names directly under a wildcard record, by the wildcard they make.
CREATE INDEX idx_hostname_records_wildcard_parent
    ON hostname_records (('*' || substr(hostname, strpos(hostname, '.'))));
-- The names renewed under their own name, whatever their case.
CREATE INDEX idx_renewals_hostname_lower ON renewals (lower(hostname));
-- The few names stored other than canonical, by their canonical form: with
-- the stored-name indexes they find every row of a canonical name.
CREATE INDEX idx_servings_hostname_uncanonical ON servings (lower(trim(hostname)))
    WHERE hostname <> lower(trim(hostname));
CREATE INDEX idx_scans_hostname_uncanonical ON scans (lower(trim(hostname)))
    WHERE hostname <> lower(trim(hostname));
CREATE INDEX idx_renewals_hostname_uncanonical ON renewals (lower(trim(hostname)))
    WHERE hostname <> lower(trim(hostname));
-- The targets scanned on a name's port, one index probe a target.
CREATE INDEX idx_scans_hostname_port_target ON scans (hostname, port, target_id);
