#pragma once
// The user store: operator accounts, sessions, identifiers and time texts.
//
// Every operation takes the shared pool and reports a database failure as a
// core::Error whose outermost context is the operation's name.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace auth {
class PasswordHasher;
}

namespace db::auth {

// One `users` row as read (updated_at is not read).
struct UserRow {
    std::string id;
    std::string username;
    std::string password_hash;
    std::string role;
    std::optional<std::string> display_name;
    std::string created_at;
    std::optional<std::string> last_login_at;
};

// A new random version-4 UUID, lower-case hyphenated.
std::string new_id();
// The current UTC instant as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction
// digits (the fewest that represent it exactly).
std::string now_iso();
std::string format_app_time(std::chrono::system_clock::time_point t);

// A role that cannot be read becomes empty text, which grants nothing.
UserRow row_to_user(const pqxx::row& row);

std::optional<UserRow> get_user_by_id(Pool& pool, const std::string& id);
// Exact, case-sensitive match; nothing is trimmed.
std::optional<UserRow> get_user_by_username(Pool& pool, const std::string& username);
// Oldest first.
std::vector<UserRow> list_users(Pool& pool);
// Returns the new id. An existing username fails with a conflict
// ("create_user_with_role: username already exists").
std::string create_user_with_role(Pool& pool, const std::string& username,
                                  const std::string& password_hash, const std::string& role,
                                  const std::optional<std::string>& display_name);
// Replaces the hash and ends every session of the user, in one transaction.
void reset_password(Pool& pool, const std::string& user_id, const std::string& password_hash);
// Deleting a user also revokes every MCP token that user minted, in the
// same transaction.
void delete_user(Pool& pool, const std::string& user_id);

enum class DeleteUserOutcome { deleted, not_found, last_super_admin };
// Deletes the user unless it is the last super administrator. The target and
// every super administrator row are locked in one transaction, so concurrent
// deletions cannot remove them all. `revoked_tokens`, when given, receives
// the ids of the MCP tokens revoked with the account.
DeleteUserOutcome delete_user_keeping_super_admin(
    Pool& pool, const std::string& user_id, std::vector<std::string>* revoked_tokens = nullptr);

// Also deletes every session that has expired.
void create_session(Pool& pool, const std::string& user_id, const std::string& token_hash,
                    std::int64_t ttl_hours);
void delete_session(Pool& pool, const std::string& token_hash);
void update_last_login(Pool& pool, const std::string& user_id);

struct LiveSession {
    std::string session_id;
    std::string user_id;
    std::string username;
    std::string expires_at;
};
// The session whose token hash matches and whose expires_at text is later
// than `now_text`; context "validate_session".
std::optional<LiveSession> find_live_session(Pool& pool, const std::string& token_hash,
                                             const std::string& now_text);

std::int64_t count_super_admins(Pool& pool);
std::int64_t count_argon2_password_hashes(Pool& pool);

// Rewrites the user's password as PBKDF2 (with `pbkdf2`, whatever the running
// mode) and ends its sessions. Fails with "no such user: <name>".
void prepare_fips_password(Pool& pool, const std::string& username, const std::string& password,
                           const ::auth::PasswordHasher& pbkdf2);

}  // namespace db::auth
