-- A serving's port is a TCP port. NOT VALID: rows written before the check
-- stay as they are (their renewals read the port as unusable); every new or
-- changed row is checked.
ALTER TABLE servings ADD CONSTRAINT chk_servings_port CHECK (port BETWEEN 1 AND 65535) NOT VALID;
