/*
 * Issues and checks session tokens: create gives the caller a fresh token and stores its hash,
 * while validate and destroy hash the token presented and find the row by that.
 */
#include "auth/session.hpp"

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "db/auth/auth.hpp"

namespace auth::session {

std::string hash_token(const std::string& raw_token) {
    // Hashes the hex text, not the bytes it spells, so a token in upper case matches no row.
    return core::hex_encode(crypto::sha256(crypto::view(raw_token)));
}

std::string create(db::Pool& pool, const std::string& user_id, std::int64_t ttl_hours) {
    const std::string token = core::hex_encode(crypto::random_bytes(32));
    db::auth::create_session(pool, user_id, hash_token(token), ttl_hours);
    return token;
}

void destroy(db::Pool& pool, const std::string& raw_token) {
    db::auth::delete_session(pool, hash_token(raw_token));
}

std::optional<SessionUser> validate(db::Pool& pool, const std::string& raw_token) {
    const auto s = db::auth::find_live_session(pool, hash_token(raw_token), db::auth::now_iso());
    if (!s) return std::nullopt;
    return SessionUser{s->user_id, s->username};
}

}  // namespace auth::session
