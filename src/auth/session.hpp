#pragma once
// Session tokens: 32 random bytes as 64 lower-case hex characters, handed to
// the browser once; only their SHA-256 hex is stored.
#include <cstdint>
#include <optional>
#include <string>

#include "db/base/pool.hpp"

namespace auth::session {

std::string hash_token(const std::string& raw_token);

// Creates a session row and returns the raw token.
std::string create(db::Pool& pool, const std::string& user_id, std::int64_t ttl_hours);
void destroy(db::Pool& pool, const std::string& raw_token);

struct SessionUser {
    std::string user_id;
    std::string username;
};
// The user of a live session, none for an unknown or expired token; throws on
// a database failure (context "validate_session").
std::optional<SessionUser> validate(db::Pool& pool, const std::string& raw_token);

}  // namespace auth::session
