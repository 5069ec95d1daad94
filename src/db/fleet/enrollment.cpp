/*
 * Issues enrollment tokens, stores their keyed hash, and later checks and consumes them. Creation
 * draws a random token, hashes it, inserts the hash with purpose and expiry, and returns the raw
 * text, which is not written to the table. The table functions take the hash, so a presented token
 * must first go through hash_token with the same secret. Redeeming is a read-only check followed
 * by a conditional update, which callers can run together or separately, the update optionally
 * inside their own transaction. If the secret is to be kept in memory, that must happen at
 * start-up before other threads run.
 */
#include "db/fleet/enrollment.hpp"

#include <cstdlib>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/primitives.hpp"
#include "db/base/ids.hpp"

namespace enrollment {

std::string generate_raw_token() {
    return core::hex_encode(crypto::random_bytes(32));
}

namespace {

// Written once by keep_app_secret at start-up, before other threads exist.
std::optional<std::string>& kept_secret() {
    // Stays empty until a secret has been read successfully, and emptiness is what tells
    // hash_token to go to the environment instead.
    static std::optional<std::string> secret;
    return secret;
}

// An APP_SECRET that is not valid UTF-8 is passed over, not used, and the fallback counts only
// when it is non-empty. Returning a string copies the value, so it no longer depends on the
// environment's storage.
std::string secret_from_env() {
    const char* secret = std::getenv("APP_SECRET");
    if (secret && core::is_valid_utf8(secret)) return secret;
    if (const char* fallback = std::getenv("KORVANE_APP_SECRET_FALLBACK"); fallback && *fallback)
        return fallback;
    throw core::Error(
        "APP_SECRET is not set (or is not UTF-8 text) and no KORVANE_APP_SECRET_FALLBACK is "
        "configured; set APP_SECRET to the installation's application secret so that tokens "
        "can be hashed");
}

}  // namespace

void keep_app_secret() {
    try {
        // If the read throws, the assignment never happens and the kept secret remains empty, so
        // start-up continues and hash_token tries the environment again on each call.
        kept_secret() = secret_from_env();
    } catch (const core::Error&) {
        // Hashing a token reports the missing secret when it is needed.
    }
}

// The same raw token gives the same hash only under the same key. Changing the secret therefore
// makes stored hashes unmatchable, and their tokens are then reported as not found.
std::string hash_token(const std::string& raw) {
    const std::string key = kept_secret() ? *kept_secret() : secret_from_env();
    return core::hex_encode(crypto::hmac_sha256(crypto::view(key), crypto::view(raw)));
}

std::chrono::system_clock::time_point compute_expiry(const std::string& purpose,
                                                     std::optional<std::int64_t> hours) {
    // 17520 hours are 730 days and 168 hours are 7 days. Given hours replace the purpose's
    // lifetime entirely, so 2 hours for "re_enroll" means two hours, and zero or a negative number
    // gives an expiry that is not in the future.
    std::int64_t h = purpose == "re_enroll" ? 17520 : purpose == "provisioning" ? 168 : 1;
    if (hours) h = *hours;
    return std::chrono::system_clock::now() + std::chrono::hours(h);
}

namespace {

std::string create_token(db::Pool& pool, const std::string& purpose,
                         const std::optional<std::string>& agent_id) {
    // The raw token exists only in this call and its return value. If the insert throws, the
    // caller gets no token; once it is lost, it cannot be recovered from the stored hash.
    const std::string raw = generate_raw_token();
    db::enrollment::insert_enrollment_token_v2(pool, hash_token(raw), purpose,
                                               core::format_iso(compute_expiry(purpose)), agent_id);
    return raw;
}

}  // namespace

std::string create_standard_enroll_token(db::Pool& pool) {
    return create_token(pool, "standard", std::nullopt);
}

std::string create_reenroll_token(db::Pool& pool, const std::string& agent_id) {
    return create_token(pool, "re_enroll", agent_id);
}

}  // namespace enrollment

namespace db::enrollment {

std::string new_id() {
    return core::new_uuid_v4();
}

std::string parse_agent_id(const std::string& text) {
    return parse_kind_id("agent", text);
}

std::string insert_enrollment_token_v2(Pool& pool, const std::string& token_hash,
                                       const std::string& purpose, const std::string& expires_at,
                                       const std::optional<std::string>& agent_id) {
    const std::string id = new_id();
    std::optional<std::string> agent;
    // Parsed outside the context wrapper and before the insert, so a malformed agent id fails
    // without touching the database. Without an agent the column is stored as null.
    if (agent_id) agent = parse_agent_id(*agent_id);
    const std::string created_at = core::now_iso();
    core::with_context("insert_enrollment_token_v2", [&] {
        pool.autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params(
                "INSERT INTO enrollment_tokens_v2 (id, token_hash, purpose, agent_id, expires_at, "
                "created_at) VALUES ($1::uuid, $2, $3, $4::uuid, $5, $6)",
                id, token_hash, purpose, agent, expires_at, created_at);
        });
    });
    return id;
}

std::size_t revoke_agent_reenroll_tokens_v2(pqxx::transaction_base& tx, const std::string& agent_id,
                                            const std::string& now) {
    const auto id = parse_agent_id(agent_id);
    return core::with_context("revoke_agent_reenroll_tokens_v2", [&] {
        // Already consumed or expired tokens are also stamped and counted, since only purpose and
        // revoked_at are tested. Tokens revoked earlier keep their first revocation time, so a
        // second call returns 0 unless new tokens were issued.
        return static_cast<std::size_t>(
            tx.exec_params("UPDATE enrollment_tokens_v2 SET revoked_at = $1 WHERE agent_id = "
                           "$2 AND purpose = 're_enroll' AND revoked_at IS NULL",
                           now, id)
                .affected_rows());
    });
}

std::size_t revoke_agent_reenroll_tokens_v2(Pool& pool, const std::string& agent_id,
                                            const std::string& now) {
    // Adds no context of its own because the transaction overload already does.
    return pool.autocommit([&](pqxx::nontransaction& tx) {
        return revoke_agent_reenroll_tokens_v2(tx, agent_id, now);
    });
}

TokenCheck check_token_v2(Pool& pool, const std::string& token_hash) {
    const std::string now = core::now_iso();
    const auto refused = [](const char* m) { return core::Error(core::ErrorKind::unauthorized, m); };
    auto rows = core::with_context("validate_and_consume_token_v2: fetch", [&] {
        return pool.autocommit([&](pqxx::nontransaction& tx) {
            return tx.exec_params(
                "SELECT id::text, purpose, agent_id::text, expires_at, consumed_at, revoked_at "
                "FROM enrollment_tokens_v2 WHERE token_hash = $1 LIMIT 1",
                token_hash);
        });
    });
    // Refusals are thrown outside the context wrapper, which covers only the fetch. Their order
    // picks the message: a token both consumed and revoked is reported as consumed.
    if (rows.empty()) throw refused("token not found");
    const auto& r = rows[0];
    if (!r["consumed_at"].is_null()) throw refused("token already consumed");
    if (!r["revoked_at"].is_null()) throw refused("token revoked");
    // This compares text, not times, so the stored expiry and now_iso() must share one ISO layout
    // and offset for alphabetical order to match time order. An expiry equal to now still passes,
    // and a null expiry never runs out.
    if (!r["expires_at"].is_null() && r["expires_at"].as<std::string>() < now)
        throw refused("token expired");
    TokenCheck out;
    out.id = r["id"].as<std::string>();
    out.purpose = r["purpose"].is_null() ? "standard" : r["purpose"].as<std::string>();
    if (!r["agent_id"].is_null()) out.agent_id = r["agent_id"].as<std::string>();
    return out;
}

// Runs in the caller's transaction, so a rollback also undoes the consumption and leaves the token
// usable.
void consume_token_v2(pqxx::transaction_base& tx, const TokenCheck& token,
                      const std::string& client_ip, const std::string& hostname,
                      const std::optional<std::string>& cert_fingerprint) {
    const auto changed = core::with_context("validate_and_consume_token_v2: update", [&] {
        // Repeating the consumed and revoked conditions makes the update itself decide who gets
        // the token. If two callers both passed the check, the row lock lets one update commit;
        // the other then matches no row and is refused below. Dropping these conditions would let
        // both succeed.
        return tx
            .exec_params(
                "UPDATE enrollment_tokens_v2 SET consumed_at = $2, consumed_by_ip = $3, "
                "consumed_by_hostname = $4, consumed_by_cert_fp = $5 WHERE id = $1::uuid AND "
                "consumed_at IS NULL AND revoked_at IS NULL",
                token.id, core::now_iso(), client_ip, hostname, cert_fingerprint)
            .affected_rows();
    });
    if (changed == 0) throw core::Error(core::ErrorKind::unauthorized, "token already consumed");
}

void consume_token_v2(Pool& pool, const TokenCheck& token, const std::string& client_ip,
                      const std::string& hostname,
                      const std::optional<std::string>& cert_fingerprint) {
    pool.autocommit([&](pqxx::nontransaction& tx) {
        consume_token_v2(tx, token, client_ip, hostname, cert_fingerprint);
    });
}

TokenCheck validate_and_consume_token_v2(Pool& pool, const std::string& token_hash,
                                         const std::string& client_ip, const std::string& hostname,
                                         const std::optional<std::string>& cert_fingerprint) {
    // Check and update are separate autocommitted statements, so another caller can get in
    // between; the conditions in the update cover that gap. The returned values are those read by
    // the check.
    auto out = check_token_v2(pool, token_hash);
    consume_token_v2(pool, out, client_ip, hostname, cert_fingerprint);
    return out;
}

}  // namespace db::enrollment
