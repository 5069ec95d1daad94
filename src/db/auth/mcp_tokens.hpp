#pragma once
// The MCP bearer tokens: stored only as their keyed hash, never deleted
// (revocation stamps revoked_at, the hash is enrollment::hash_token), minted
// through one path for the command line and the Access page.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db::mcp_tokens {

struct McpToken {
    std::string id;  // lower-case hyphenated UUID
    std::string label;
    std::string scope;  // "read" or "act"
    std::string expires_at;
    std::optional<std::string> revoked_at;
    std::string created_at;
    std::optional<std::string> last_used_at;
    // The actor that minted it ("user:<name>", "cli:mcp-token"); none for a
    // token older than the record.
    std::optional<std::string> minted_by;
    // The current role of the operator account that minted it; none when
    // no account did (the command line). Read only by verify_mcp_token.
    std::optional<std::string> minter_role;
};

struct MintedToken {
    std::string id;
    std::string label;
    std::string scope;
    std::string expires_at;
    std::string token;  // the raw token; shown once, never readable again
};

McpToken row_to_token(const pqxx::row& row);
// `minted_by_user_id` is the signed-in operator who minted it: the token
// lives no longer than that account.
void insert_mcp_token(Pool& pool, const std::string& id, const std::string& token_hash,
                      const std::string& label, const std::string& scope,
                      const std::string& expires_at, const std::string& minted_by,
                      const std::optional<std::string>& minted_by_user_id);
// Newest created_at first, revoked and expired tokens included.
std::vector<McpToken> list_mcp_tokens(Pool& pool);
// Stamps revoked_at with now; false when no row has that id. A text that is
// not a UUID throws bad_request with the context "invalid mcp token id".
bool revoke_mcp_token(Pool& pool, const std::string& id);
// The live token with that hash and whether this is its first use; stamps
// last_used_at when it is empty, unreadable or 300 s old or older. A token
// whose minting operator's account is gone is not live; the token carries
// that account's role as it is now.
std::optional<std::pair<McpToken, bool>> verify_mcp_token(Pool& pool,
                                                          const std::string& token_hash);

struct MintRequest {
    std::string label;  // trimmed
    std::string scope;
    std::int64_t days;
};
// The checked label, scope and lifetime (90 days when absent); throws
// bad_request with the first failed rule's sentence.
MintRequest validate_mint(const std::string& label, const std::string& scope,
                          std::optional<std::int64_t> days);
// Validates, stores the hash, writes the mcp_token_minted audit row (its
// failure ignored) and returns the raw token once. `user_id`: the operator
// account minting it, whose deletion revokes it.
MintedToken mint_mcp_token(Pool& pool, const std::string& actor, const std::string& source,
                           const std::string& label, const std::string& scope,
                           std::optional<std::int64_t> days,
                           const std::optional<std::string>& user_id = std::nullopt);
// Revokes every live token the operator `user_id` minted, in the caller's
// transaction (the account's deletion); gives the ids revoked.
std::vector<std::string> revoke_tokens_minted_by(pqxx::transaction_base& tx,
                                                 const std::string& user_id);

}  // namespace db::mcp_tokens
