/*
 * Reads and writes the users and sessions tables through a shared pool. Single statements run in
 * pool.autocommit, while changes that must land together, such as a new password hash with the
 * removal of sessions, run in pool.transaction. Reads of whole user rows share one column list and
 * one row conversion. create_session stores a sign-in under a token hash, find_live_session looks
 * it up by that hash, and delete_session, reset_password or a later create_session after expiry
 * removes it.
 */
#include "db/auth/auth.hpp"

#include "crypto/password_hasher.hpp"
#include "core/encoding.hpp"
#include "db/base/row.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "db/auth/mcp_tokens.hpp"

namespace db::auth {
namespace {

// row_to_user looks these columns up by name, and pqxx throws for a name the result lacks, so the
// two must change together.
constexpr const char* kUserColumns =
    "id, username, password_hash, role, display_name, created_at, last_login_at";

using db::opt_text;

// The argument goes into the SQL as it stands, so callers pass fixed clauses and bind values
// through $1.
std::string sql_select_users(const char* where_and_order) {
    return std::string("SELECT ") + kUserColumns + " FROM users " + where_and_order;
}

std::optional<UserRow> one_user(const pqxx::result& r) {
    if (r.empty()) return std::nullopt;
    return row_to_user(r[0]);
}

}  // namespace

std::string new_id() {
    return core::new_uuid_v4();
}

std::string format_app_time(std::chrono::system_clock::time_point t) {
    return core::format_iso(t);
}

std::string now_iso() {
    return format_app_time(std::chrono::system_clock::now());
}

// A NULL in id, username, password_hash or created_at makes as<std::string>() throw; display_name
// and last_login_at may be NULL and then stay empty optionals.
UserRow row_to_user(const pqxx::row& row) {
    UserRow u;
    u.id = row["id"].as<std::string>();
    u.username = row["username"].as<std::string>();
    u.password_hash = row["password_hash"].as<std::string>();
    // An unreadable role must never fall back to a privileged one.
    u.role = opt_text(row["role"]).value_or("");
    u.display_name = opt_text(row["display_name"]);
    u.created_at = row["created_at"].as<std::string>();
    u.last_login_at = opt_text(row["last_login_at"]);
    return u;
}

std::optional<UserRow> get_user_by_id(Pool& pool, const std::string& id) {
    return core::with_context("get_user_by_id", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return one_user(tx.exec_params(sql_select_users("WHERE id = $1"), id));
        });
    });
}

std::optional<UserRow> get_user_by_username(Pool& pool, const std::string& username) {
    return core::with_context("get_user_by_username", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return one_user(tx.exec_params(sql_select_users("WHERE username = $1"), username));
        });
    });
}

std::vector<UserRow> list_users(Pool& pool) {
    return core::with_context("list_users", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<UserRow> out;
            // The id breaks ties between accounts with the same created_at, which keeps the order
            // stable from call to call.
            for (const auto& row : tx.exec(sql_select_users("ORDER BY created_at ASC, id ASC")))
                out.push_back(row_to_user(row));
            return out;
        });
    });
}

// The id is made before the INSERT, so it can be returned without reading the row back. The
// unique_violation handler has to stay ahead of the one for std::exception, its base class, or a
// taken username would surface as a plain core::Error in place of a conflict.
std::string create_user_with_role(Pool& pool, const std::string& username,
                                  const std::string& password_hash, const std::string& role,
                                  const std::optional<std::string>& display_name) {
    const std::string id = new_id();
    try {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO users (id, username, password_hash, role, display_name, "
                "created_at) VALUES ($1, $2, $3, $4, $5, $6)",
                id, username, password_hash, role, display_name, now_iso());
        });
    } catch (const pqxx::unique_violation&) {
        // A duplicate name is the caller's mistake, not a server fault.
        throw core::conflict("username already exists").with_context("create_user_with_role");
    } catch (const std::exception& e) {
        throw core::Error(e.what()).with_context("create_user_with_role");
    }
    return id;
}

// If the DELETE fails, the new hash is rolled back with it. An unknown user_id matches no rows and
// raises no error.
void reset_password(Pool& pool, const std::string& user_id, const std::string& password_hash) {
    pool.transaction([&](pqxx::work& tx) {
        core::with_context("reset_password", [&] {
            tx.exec_params("UPDATE users SET password_hash = $1, updated_at = $2 WHERE id = $3",
                           password_hash, now_iso(), user_id);
        });
        core::with_context("reset_password: invalidate sessions", [&] {
            tx.exec_params("DELETE FROM sessions WHERE user_id = $1", user_id);
        });
    });
}

void delete_user(Pool& pool, const std::string& user_id) {
    core::with_context("delete_user", [&] {
        pool.transaction([&](pqxx::work& tx) {
            mcp_tokens::revoke_tokens_minted_by(tx, user_id);
            tx.exec_params("DELETE FROM users WHERE id = $1", user_id);
        });
    });
}

DeleteUserOutcome delete_user_keeping_super_admin(Pool& pool, const std::string& user_id,
                                                  std::vector<std::string>* revoked_tokens) {
    return core::with_context("delete_user", [&] {
        // The row locks last until the transaction ends, so the count still holds at the DELETE.
        // Take super administrators A and B and two calls deleting one each: the first locks both
        // rows, counts 2 and deletes A; the second waits, then finds B alone, counts 1 and returns
        // last_super_admin. Locking in id order keeps two such calls from deadlocking.
        return pool.transaction([&](pqxx::work& tx) {
            // Lock the target and every super administrator, in a fixed order.
            const auto rows = tx.exec_params(
                "SELECT id, role FROM users WHERE id = $1 OR role = 'super_admin' "
                "ORDER BY id FOR UPDATE",
                user_id);
            bool found = false, target_is_super = false;
            std::int64_t supers = 0;
            for (const auto& r : rows) {
                const bool super = r["role"].as<std::string>() == "super_admin";
                // A bool adds 0 or 1. A super administrator being deleted is part of this count,
                // hence the test below against 1 and not 0.
                supers += super;
                if (r["id"].as<std::string>() == user_id) {
                    found = true;
                    target_is_super = super;
                }
            }
            if (!found) return DeleteUserOutcome::not_found;
            if (target_is_super && supers <= 1) return DeleteUserOutcome::last_super_admin;
            auto revoked = mcp_tokens::revoke_tokens_minted_by(tx, user_id);
            tx.exec_params("DELETE FROM users WHERE id = $1", user_id);
            // Filled on the deleted path alone; the two early returns leave the caller's vector as
            // it was.
            if (revoked_tokens) *revoked_tokens = std::move(revoked);
            return DeleteUserOutcome::deleted;
        });
    });
}

void create_session(Pool& pool, const std::string& user_id, const std::string& token_hash,
                    std::int64_t ttl_hours) {
    core::with_context("create_session", [&] {
        // One clock reading serves the purge and both stored times, so expires_at lies exactly
        // ttl_hours after created_at: with 24, a session created at 08:00 UTC ends at 08:00 UTC
        // the next day.
        const auto now = std::chrono::system_clock::now();
        const auto expires = now + std::chrono::hours(ttl_hours);
        pool.transaction([&](pqxx::work& tx) {
            // Each sign-in also clears the sessions that have ended, so the
            // table holds only live ones.
            tx.exec_params("DELETE FROM sessions WHERE expires_at <= $1", format_app_time(now));
            tx.exec_params(
                "INSERT INTO sessions (id, user_id, token_hash, created_at, expires_at) "
                "VALUES ($1, $2, $3, $4, $5)",
                new_id(), user_id, token_hash, format_app_time(now), format_app_time(expires));
        });
    });
}

void delete_session(Pool& pool, const std::string& token_hash) {
    core::with_context("delete_session", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            // A hash with no session deletes nothing and is no error, so a repeated call succeeds
            // too.
            tx.exec_params("DELETE FROM sessions WHERE token_hash = $1", token_hash);
        });
    });
}

void update_last_login(Pool& pool, const std::string& user_id) {
    core::with_context("update_last_login", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE users SET last_login_at = $1 WHERE id = $2", now_iso(), user_id);
        });
    });
}

std::optional<LiveSession> find_live_session(Pool& pool, const std::string& token_hash,
                                             const std::string& now_text) {
    return core::with_context("validate_session", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<LiveSession> {
            // The strict > complements the <= of the purge in create_session: a session whose
            // expires_at equals now_text has already ended. The inner join drops a session whose
            // user row is gone.
            const auto r = tx.exec_params(
                "SELECT s.id, s.user_id, u.username, s.expires_at FROM sessions s "
                "JOIN users u ON s.user_id = u.id "
                "WHERE s.token_hash = $1 AND s.expires_at > $2",
                token_hash, now_text);
            if (r.empty()) return std::nullopt;
            // Columns are read by position, so the SELECT list must keep the field order of
            // LiveSession.
            return LiveSession{r[0][0].as<std::string>(), r[0][1].as<std::string>(),
                               r[0][2].as<std::string>(), r[0][3].as<std::string>()};
        });
    });
}

std::int64_t count_super_admins(Pool& pool) {
    return core::with_context("count_super_admins", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec("SELECT count(*) FROM users WHERE role = 'super_admin'")[0][0]
                .as<std::int64_t>();
        });
    });
}

std::int64_t count_argon2_password_hashes(Pool& pool) {
    return core::with_context("count_argon2_password_hashes", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Matches by prefix, so hashes starting $argon2id$, $argon2i$ or $argon2d$ all count.
            return tx.exec("SELECT count(*) FROM users WHERE password_hash LIKE '$argon2%'")[0][0]
                .as<std::int64_t>();
        });
    });
}

void prepare_fips_password(Pool& pool, const std::string& username, const std::string& password,
                           const ::auth::PasswordHasher& pbkdf2) {
    const auto user = get_user_by_username(pool, username);
    if (!user) throw core::not_found("no such user: " + username);
    // The hash is computed before reset_password opens its transaction, so slow key derivation
    // does not hold that transaction open.
    reset_password(pool, user->id, pbkdf2.hash_password(password));
}

}  // namespace db::auth
