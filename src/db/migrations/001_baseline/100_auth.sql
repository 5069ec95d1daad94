-- Operator accounts, their sessions and the MCP bearer tokens.

CREATE TABLE users (
    id            text PRIMARY KEY,
    username      text NOT NULL,
    password_hash text NOT NULL,
    created_at    ts_text NOT NULL DEFAULT canonical_now(),
    last_login_at ts_text,
    role          text NOT NULL DEFAULT 'admin',
    display_name  text,
    updated_at    ts_text,
    CONSTRAINT users_username_key UNIQUE (username)
);

-- Only the SHA-256 of a session token is stored, never the token.
CREATE TABLE sessions (
    id         text PRIMARY KEY,
    user_id    text NOT NULL,
    token_hash text NOT NULL,
    created_at ts_text NOT NULL DEFAULT canonical_now(),
    expires_at ts_text NOT NULL,
    CONSTRAINT sessions_user_id_fkey FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE,
    CONSTRAINT uq_sessions_token_hash UNIQUE (token_hash)
);
CREATE INDEX idx_sessions_token_hash ON sessions (token_hash);
CREATE INDEX idx_sessions_expires_at ON sessions (expires_at);
CREATE INDEX idx_sessions_user_id ON sessions (user_id);

-- Rows are never deleted: revocation stamps revoked_at. token_hash is the
-- keyed hash of the raw token, which is shown once at mint.
CREATE TABLE mcp_tokens (
    id           uuid PRIMARY KEY,
    token_hash   text NOT NULL UNIQUE,
    label        text NOT NULL,
    scope        text NOT NULL CHECK (scope IN ('read', 'act')),
    expires_at   ts_text NOT NULL,
    revoked_at   ts_text,
    created_at   ts_text NOT NULL,
    last_used_at ts_text
);
CREATE INDEX ix_mcp_tokens_hash ON mcp_tokens (token_hash);
