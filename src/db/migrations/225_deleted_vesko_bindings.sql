-- A Vesko deleted before its bindings ended with it left the binding that
-- enrollment filed under its agent id active, and so its resource in every
-- acceptance policy. Such a binding names an agent that is gone and whose
-- deletion is on record.
UPDATE bindings b SET status = 'revoked', updated_at = canonical_now()
 WHERE b.status = 'active'
   AND NOT EXISTS (SELECT 1 FROM agents a WHERE a.id = b.identity_id)
   AND NOT EXISTS (SELECT 1 FROM identities i WHERE i.id = b.identity_id)
   AND EXISTS (SELECT 1 FROM audit_log l
                WHERE l.event_type = 'vesko_deleted' AND l.target_id = b.identity_id::text);
