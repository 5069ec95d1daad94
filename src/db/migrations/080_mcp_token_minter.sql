-- Each MCP token names who minted it, and a token an operator minted ends
-- with that operator's account.
ALTER TABLE mcp_tokens ADD COLUMN minted_by text;
ALTER TABLE mcp_tokens ADD COLUMN minted_by_user_id text;
CREATE INDEX ix_mcp_tokens_minted_by_user ON mcp_tokens (minted_by_user_id)
    WHERE minted_by_user_id IS NOT NULL;

-- Tokens minted before this: their minter is the actor of their mint's audit row.
UPDATE mcp_tokens t SET minted_by = a.actor
  FROM (SELECT DISTINCT ON (target_id) target_id, actor FROM audit_log
         WHERE event_type = 'mcp_token_minted' AND actor IS NOT NULL
         ORDER BY target_id, created_at) a
 WHERE a.target_id = t.id::text;
UPDATE mcp_tokens t SET minted_by_user_id = u.id
  FROM users u
 WHERE t.minted_by = 'user:' || u.username;

-- An operator's token whose account is already gone ends now.
UPDATE mcp_tokens SET revoked_at = canonical_now()
 WHERE revoked_at IS NULL AND minted_by LIKE 'user:%' AND minted_by <> 'user:?'
   AND minted_by_user_id IS NULL;
