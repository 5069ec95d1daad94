#pragma once
// Enrollment tokens: bearer secrets handed out once and stored only as
// their keyed hash (the same hash stores MCP bearer tokens), their purposes
// and lifetimes, and the `enrollment_tokens_v2` operations.
//
// No shared state and no lock; the token hash's uniqueness is the table's.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace enrollment {

// 32 random bytes as 64 lower-case hex characters.
std::string generate_raw_token();

// HMAC-SHA256 of the raw token as lower-case hex. The key is APP_SECRET when
// it is set and UTF-8 text (an empty value included), else the deployment's
// fallback KORVANE_APP_SECRET_FALLBACK; both read on every call unless
// keep_app_secret read them first. No key is
// built in: with neither, throws core::Error naming both settings.
std::string hash_token(const std::string& raw);
// Reads the secret hash_token uses once, so the server can clear it from its
// environment; call at start-up before other threads run.
void keep_app_secret();

// Now plus the purpose's lifetime ("re_enroll" 17520 h, "provisioning"
// 168 h, anything else 1 h), or plus the given hours.
std::chrono::system_clock::time_point compute_expiry(const std::string& purpose,
                                                     std::optional<std::int64_t> hours = {});

// A standard token without an agent, valid one hour; returns the raw token.
std::string create_standard_enroll_token(db::Pool& pool);
// A re-enrollment token bound to the agent, valid 730 days.
std::string create_reenroll_token(db::Pool& pool, const std::string& agent_id);

}  // namespace enrollment

namespace db::enrollment {

std::string new_id();
// The canonical UUID text (any usual form), else
// "invalid agent id (not a uuid): <text>".
std::string parse_agent_id(const std::string& text);

// Returns the new row's id. Context "insert_enrollment_token_v2".
std::string insert_enrollment_token_v2(Pool& pool, const std::string& token_hash,
                                       const std::string& purpose, const std::string& expires_at,
                                       const std::optional<std::string>& agent_id);

// Sets revoked_at on the agent's unrevoked "re_enroll" tokens; returns how
// many. Context "revoke_agent_reenroll_tokens_v2".
std::size_t revoke_agent_reenroll_tokens_v2(Pool& pool, const std::string& agent_id,
                                            const std::string& now);
std::size_t revoke_agent_reenroll_tokens_v2(pqxx::transaction_base& tx, const std::string& agent_id,
                                            const std::string& now);

struct TokenCheck {
    std::string id;
    std::string purpose;  // "standard" when unreadable
    std::optional<std::string> agent_id;
};

// The presented token's check alone, nothing written: the row, or its
// refusal as validate_and_consume_token_v2 gives it.
TokenCheck check_token_v2(Pool& pool, const std::string& token_hash);
// Consumes a checked token; a token consumed or revoked since is refused
// "token already consumed".
void consume_token_v2(Pool& pool, const TokenCheck& token, const std::string& client_ip,
                      const std::string& hostname,
                      const std::optional<std::string>& cert_fingerprint);
void consume_token_v2(pqxx::transaction_base& tx, const TokenCheck& token,
                      const std::string& client_ip, const std::string& hostname,
                      const std::optional<std::string>& cert_fingerprint);

// Check and consumption in one call. The presented token's refusal: "token not found", "token
// already consumed", "token revoked" or "token expired" (kind unauthorized). Database failures are
// internal errors with the step's context.
TokenCheck validate_and_consume_token_v2(Pool& pool, const std::string& token_hash,
                                         const std::string& client_ip,
                                         const std::string& hostname,
                                         const std::optional<std::string>& cert_fingerprint);

}  // namespace db::enrollment
