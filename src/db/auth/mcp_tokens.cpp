/*
 * Mints, stores, lists, verifies and revokes MCP tokens. mint_mcp_token checks the request,
 * generates the raw token, stores only its hash and then writes the audit row; the raw text leaves
 * through the returned MintedToken. verify_mcp_token takes a hash, applies revocation, expiry and
 * the state of the minting account in a single query, and refreshes last_used_at at intervals.
 * Revocation is an update, by token id or, inside a caller's transaction, for all tokens of one
 * account.
 */
#include "db/auth/mcp_tokens.hpp"

#include <chrono>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/auth_audit.hpp"
#include "db/fleet/enrollment.hpp"
#include "db/base/row.hpp"

namespace db::mcp_tokens {
namespace {

constexpr const char* kColumns =
    "id, label, scope, expires_at, revoked_at, created_at, last_used_at, minted_by";

using db::opt_text;

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. For "é",
// bytes C3 A9, C3 counts and A9 does not, giving 1.
std::size_t utf8_chars(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// minter_role stays empty here because it comes from the users table; verify_mcp_token adds it
// afterwards.
McpToken row_to_token(const pqxx::row& row) {
    McpToken t;
    t.id = core::ascii_lower(row["id"].as<std::string>());
    t.label = row["label"].as<std::string>();
    t.scope = row["scope"].as<std::string>();
    t.expires_at = row["expires_at"].as<std::string>();
    t.revoked_at = opt_text(row["revoked_at"]);
    t.created_at = row["created_at"].as<std::string>();
    t.last_used_at = opt_text(row["last_used_at"]);
    t.minted_by = opt_text(row["minted_by"]);
    return t;
}

void insert_mcp_token(Pool& pool, const std::string& id, const std::string& token_hash,
                      const std::string& label, const std::string& scope,
                      const std::string& expires_at, const std::string& minted_by,
                      const std::optional<std::string>& minted_by_user_id) {
    core::with_context("insert_mcp_token", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO mcp_tokens (id, token_hash, label, scope, expires_at, created_at, "
                "minted_by, minted_by_user_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                id, token_hash, label, scope, expires_at, core::now_iso(), minted_by,
                minted_by_user_id);
        });
    });
}

std::vector<McpToken> list_mcp_tokens(Pool& pool) {
    return core::with_context("list_mcp_tokens", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            std::vector<McpToken> out;
            for (const auto& row : tx.exec(std::string("SELECT ") + kColumns +
                                           " FROM mcp_tokens ORDER BY created_at DESC"))
                out.push_back(row_to_token(row));
            return out;
        });
    });
}

bool revoke_mcp_token(Pool& pool, const std::string& id) {
    if (!core::is_uuid(id))
        throw core::bad_request("not a UUID: " + id).with_context("invalid mcp token id");
    return core::with_context("revoke_mcp_token", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            // Matches on id alone, so revoking an already revoked token stamps a new time and
            // still returns true.
            const auto r = tx.exec_params("UPDATE mcp_tokens SET revoked_at = $1 WHERE id = $2",
                                          core::now_iso(), id);
            return r.affected_rows() > 0;
        });
    });
}

std::optional<std::pair<McpToken, bool>> verify_mcp_token(Pool& pool,
                                                          const std::string& token_hash) {
    const std::string now = core::now_iso();
    const auto found = core::with_context("verify_mcp_token: fetch", [&] {
        // A token minted without an account passes the LEFT JOIN and leaves minter_role as
        // nullopt, while an account with an unreadable role gives an empty string. Callers must
        // keep these two cases apart.
        return pool.autocommit([&](pqxx::nontransaction& tx) -> std::optional<McpToken> {
            // The minter's role is read with the token, at every call: a
            // token never does more than its minter may now.
            const auto r = tx.exec_params(
                "SELECT t.id, t.label, t.scope, t.expires_at, t.revoked_at, t.created_at, "
                "t.last_used_at, t.minted_by, t.minted_by_user_id IS NOT NULL AS by_account, "
                "u.role AS minter_role FROM mcp_tokens t LEFT JOIN users u ON u.id = "
                "t.minted_by_user_id WHERE t.token_hash = $1 AND t.revoked_at IS NULL AND "
                "t.expires_at > $2 AND (t.minted_by_user_id IS NULL OR u.id IS NOT NULL)",
                token_hash, now);
            if (r.empty()) return std::nullopt;
            auto token = row_to_token(r[0]);
            // An account's unreadable role grants nothing.
            if (r[0]["by_account"].as<bool>())
                token.minter_role = opt_text(r[0]["minter_role"]).value_or("");
            return token;
        });
    });
    if (!found) return std::nullopt;
    const bool first_use = !found->last_used_at || found->last_used_at->empty();
    bool stamp = first_use;
    // Limits writes for busy tokens. Last used at 10:00:00, a call at 10:04:59 is 299 s later and
    // writes nothing; one at 10:05:00 reaches 300 and stamps. A time that does not parse is
    // replaced.
    if (!stamp) {
        const auto last = core::parse_rfc3339(*found->last_used_at);
        const auto now_tp = core::parse_rfc3339(now);
        stamp = !last || !now_tp ||
                std::chrono::duration_cast<std::chrono::seconds>(*now_tp - *last).count() >= 300;
    }
    if (stamp) {
        core::with_context("verify_mcp_token: stamp", [&] {
            pool.autocommit([&](pqxx::nontransaction& tx) {
                tx.exec_params("UPDATE mcp_tokens SET last_used_at = $1 WHERE id = $2", now,
                               found->id);
            });
        });
    }
    // The returned token still carries the last_used_at from before the stamp.
    return std::make_pair(*found, first_use);
}

// The label is trimmed before its checks, so one of blanks alone counts as empty and outer spaces
// do not use up the 128 characters. The scope is compared untrimmed: " read" is refused.
MintRequest validate_mint(const std::string& label, const std::string& scope,
                          std::optional<std::int64_t> days) {
    MintRequest m{core::trim(label), scope, days.value_or(90)};
    if (m.label.empty()) throw core::bad_request("label must not be empty");
    if (utf8_chars(m.label) > 128) throw core::bad_request("label must be at most 128 characters");
    if (scope != "read" && scope != "act") throw core::bad_request("scope must be 'read' or 'act'");
    if (m.days < 1 || m.days > 3650)
        throw core::bad_request("lifetime must be between 1 and 3650 days");
    return m;
}

MintedToken mint_mcp_token(Pool& pool, const std::string& actor, const std::string& source,
                           const std::string& label, const std::string& scope,
                           std::optional<std::int64_t> days,
                           const std::optional<std::string>& user_id) {
    const MintRequest m = validate_mint(label, scope, days);
    MintedToken out;
    out.token = ::enrollment::generate_raw_token();
    const std::string hash = ::enrollment::hash_token(out.token);
    // validate_mint has already bounded days, so the product stays small: 90 days give 7776000 s,
    // the limit of 3650 gives 315360000.
    out.expires_at =
        core::format_iso(std::chrono::system_clock::now() + std::chrono::seconds(m.days * 86400));
    out.id = core::new_uuid_v4();
    out.label = m.label;
    out.scope = m.scope;
    // Stored before the audit row is written: if the insert throws, no minting is recorded.
    insert_mcp_token(pool, out.id, hash, out.label, out.scope, out.expires_at, actor, user_id);
    db::auth::write_audit(pool, "mcp_token_minted", actor, out.id,
                          "MCP token minted from " + source + ": label=" + out.label +
                              " scope=" + out.scope + " expires=" + out.expires_at);
    return out;
}

// Runs on the caller's transaction, so a rollback there also restores the tokens. The revoked_at
// IS NULL filter preserves earlier revocation times, and RETURNING therefore lists only the tokens
// this call changed.
std::vector<std::string> revoke_tokens_minted_by(pqxx::transaction_base& tx,
                                                 const std::string& user_id) {
    return core::with_context("revoke_tokens_minted_by", [&] {
        std::vector<std::string> ids;
        for (const auto& row : tx.exec_params(
                 "UPDATE mcp_tokens SET revoked_at = $1 WHERE minted_by_user_id = $2 AND "
                 "revoked_at IS NULL RETURNING id::text",
                 core::now_iso(), user_id))
            ids.push_back(core::ascii_lower(row[0].as<std::string>()));
        return ids;
    });
}

}  // namespace db::mcp_tokens
