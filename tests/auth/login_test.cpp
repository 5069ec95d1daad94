/*
 * Sends login and logout requests through the fixture's router and compares the answers with the
 * rows left in the database. Taken together the tests fix the order of a login: body size, then
 * the rate limit, then parsing, then the credentials. Several tests replace the hasher or the
 * limiter in state_ or edit settings_ first, which works because the router shares that state. The
 * last two tests call helper functions directly, one with hand-built headers and one with a
 * changed environment variable.
 */
#include <atomic>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "fixture.hpp"

using authtest::AuthFixture;
using nlohmann::json;

namespace {

// Lets a test look up sessions.token_hash from the token text in the cookie.
std::string sha256_hex(const std::string& s) {
    return core::hex_encode(crypto::sha256(crypto::view(s)));
}

}  // namespace

class Login : public AuthFixture {};

TEST_F(Login, SuccessSetsTheCookieStoresTheHashAndAudits) {
    const auto id = create_user("alice", "correct horse", "super_admin");
    const auto r =
        post_json("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok","username":"alice"})");
    const auto cookie = r.headers.get("Set-Cookie").value_or("");
    ASSERT_EQ(cookie.rfind("session=", 0), 0u);
    // "session=" is 8 characters long and the token 64. The whole cookie is then put together
    // again from this part, so a shorter or longer token, or an extra attribute, fails the
    // comparison.
    const auto token = cookie.substr(8, 64);
    EXPECT_EQ(cookie, "session=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE token_hash = '" + sha256_hex(token) +
                    "' AND user_id = '" + id + "'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE last_login_at IS NOT NULL"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'admin_login' AND actor = "
                    "'alice' AND target_id IS NULL AND detail IS NULL"),
              1);
}

// Covers what the client sees and what is stored; the equal cost of these failures has its own
// test below.
TEST_F(Login, EveryAuthenticationFailureLooksTheSame) {
    create_user("alice", "correct horse", "admin");
    create_user("ops", "", "operator");  // "!nologin"
    const std::string disabled = create_user("gone", "correct horse", "admin");
    // The account first had a working hash for this password. Writing the marker over it is what
    // disables the account, so the password that was right before must now fail like the others.
    state_->pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params("UPDATE users SET password_hash = '!nologin' WHERE id = $1", disabled);
    });
    const std::pair<std::string, std::string> cases[] = {
        {"nobody", "correct horse"},  // unknown user
        {"alice", "wrong horse"},     // wrong password
        {" alice", "correct horse"},  // names are not trimmed
        {"Alice", "correct horse"},   // nor case-folded
        {"ops", ""},                  // operator account without a password
        {"gone", "correct horse"},    // disabled account
    };
    for (const auto& [user, pw] : cases) {
        const auto r = post_json("/api/auth/login", {{"username", user}, {"password", pw}});
        EXPECT_EQ(r.status, 401u) << user;
        EXPECT_EQ(r.body, R"({"error":"invalid credentials"})") << user;
        EXPECT_FALSE(r.headers.get("Set-Cookie").has_value());
    }
    // No login in this test succeeds, so both tables must still be empty.
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log"), 0);
}

// Counts the verifications that ran to the end: what a failed login costs.
class CountingHasher final : public auth::PasswordHasher {
  public:
    explicit CountingHasher(std::shared_ptr<const auth::PasswordHasher> inner)
        : inner_(std::move(inner)) {}
    std::string hash_password(std::string_view p) const override { return inner_->hash_password(p); }
    // The count goes up only after the inner call has returned, so a verification that throws is
    // not counted as finished.
    bool verify_password(std::string_view p, std::string_view stored) const override {
        const bool r = inner_->verify_password(p, stored);
        ++completed;
        return r;
    }
    // Passed through like strict() and hash_password(), so that the login code behaves as it would
    // with the wrapped hasher and only the counting is new.
    std::string_view dummy_hash() const override { return inner_->dummy_hash(); }
    bool strict() const override { return inner_->strict(); }
    // Mutable because verify_password is const, and atomic so that counting stays correct if
    // verifications run on another thread.
    mutable std::atomic<int> completed{0};

  private:
    std::shared_ptr<const auth::PasswordHasher> inner_;
};

// The four names stand for no such user, a wrong password, the no-login marker and stored text
// that is no hash. One finished verification each means that the work done does not show which of
// them it was.
TEST_F(Login, EveryFailedLoginCostsOneFullVerification) {
    create_user("alice", "correct horse", "admin");
    create_user("ops", "", "operator");  // "!nologin"
    const std::string legacy = create_user("legacy", "correct horse", "admin");
    state_->pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params("UPDATE users SET password_hash = 'not a hash' WHERE id = $1", legacy);
    });
    // Put in after the accounts exist. The local pointer keeps the counter readable while state_
    // holds the object under its base type.
    auto counting = std::make_shared<CountingHasher>(state_->password_hasher);
    state_->password_hasher = counting;
    for (const char* user : {"nobody", "alice", "ops", "legacy"}) {
        const int before = counting->completed;
        const auto r = post_json("/api/auth/login", {{"username", user}, {"password", "guess"}});
        EXPECT_EQ(r.status, 401u) << user;
        EXPECT_EQ(counting->completed - before, 1) << user;
    }
}

TEST_F(Login, StrictModeRefusesArgon2Hashes) {
    create_user("legacy", "correct horse", "admin");  // Argon2 hash
    // Swapped after create_user, so the stored hash is Argon2 while the login now accepts PBKDF2
    // only. The right password gets the same 401 as a wrong one.
    state_->password_hasher = std::make_shared<auth::Pbkdf2Hasher>();
    const auto r =
        post_json("/api/auth/login", {{"username", "legacy"}, {"password", "correct horse"}});
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"error":"invalid credentials"})");

    // Gives the account a new password under the PBKDF2 hasher. That replaces the only Argon2 hash
    // in the table, so the count drops to 0 and the login below, which expects 200 itself,
    // succeeds.
    db::auth::prepare_fips_password(*state_->pool, "legacy", "new horse 1", auth::Pbkdf2Hasher{});
    EXPECT_EQ(db::auth::count_argon2_password_hashes(*state_->pool), 0);
    login_cookie("legacy", "new horse 1");
}

TEST_F(Login, SixthAttemptInTheWindowIsRateLimitedEvenAfterSuccesses) {
    // Takes the place of the fixture's generous limiter. Rounds 0, 2 and 4 below log in and rounds
    // 1 and 3 fail, which uses up all five places.
    state_->login_limiter = std::make_shared<auth::LoginRateLimiter>(5, 60);
    create_user("alice", "correct horse", "admin");
    for (int i = 0; i < 5; ++i) {
        const auto r =
            post_json("/api/auth/login",
                      {{"username", "alice"}, {"password", i % 2 ? "bad" : "correct horse"}});
        EXPECT_NE(r.status, 429u) << i;
    }
    const auto r =
        post_json("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}});
    EXPECT_EQ(r.status, 429u);
    EXPECT_EQ(r.body, R"({"error":"too many login attempts, try again later"})");
    // If the header is absent the default "0" fails the lower bound, where an empty string would
    // make stoll throw.
    const auto retry = std::stoll(r.headers.get("Retry-After").value_or("0"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
    // Another address is not affected.
    EXPECT_EQ(
        call("POST", "/api/auth/login",
             json{{"username", "alice"}, {"password", "correct horse"}}.dump(), {}, "203.0.113.9")
            .status,
        200u);
}

TEST_F(Login, BodiesAreCheckedForSizeThenLimitedThenParsedOnce) {
    // With one place per address, a second request from the same address shows whether the first
    // was counted.
    state_->login_limiter = std::make_shared<auth::LoginRateLimiter>(1, 60);
    int n = 0;
    for (const char* body :
         {"{}", R"({"username":"a"})", R"({"username":1,"password":"x"})", "[1,2]", "not json",
          R"({"username":"alice","username":"alice","password":"correct horse"})"}) {
        // A fresh address for each body, so that one body's attempt does not use up the next one's
        // place. The last body repeats a key with the same value and is refused all the same.
        const auto ip = "203.0.113." + std::to_string(++n);
        const auto r = call("POST", "/api/auth/login", body, {}, ip);
        EXPECT_EQ(r.status, 400u) << body;
        // A malformed body is an attempt like any other.
        EXPECT_EQ(call("POST", "/api/auth/login", body, {}, ip).status, 429u) << body;
    }
    // Past the small limit: 413 before the limiter, which still has its place free.
    const std::string huge = "[" + std::string(1024 * 1024, ' ') + "]";
    EXPECT_EQ(call("POST", "/api/auth/login", huge).status, 413u);
    // The password alone is 4096 bytes, and the JSON around it takes the body beyond that.
    const std::string just_over =
        json{{"username", "alice"}, {"password", std::string(4 * 1024, 'p')}}.dump();
    EXPECT_EQ(call("POST", "/api/auth/login", just_over).status, 413u);
    create_user("alice", "correct horse", "admin");
    // unknown members are skipped
    const auto r = call("POST", "/api/auth/login",
                        R"({"username":"alice","password":"correct horse","remember":true})");
    // Comes from the same default address as the two 413 requests. With a limit of 1 it can
    // succeed only if neither of them took the place.
    EXPECT_EQ(r.status, 200u) << r.body;
}

TEST_F(Login, CookieLifetimeAndSecureFollowTheSettings) {
    create_user("alice", "correct horse", "admin");
    // Changed after the router was built, so the login has to read the settings at request time.
    // 24 hours give a Max-Age of 86400, and ui_tls adds Secure.
    settings_->session_ttl_hours = 24;
    settings_->ui_tls = true;
    const auto r =
        post_json("/api/auth/login", {{"username", "alice"}, {"password", "correct horse"}});
    const auto cookie = r.headers.get("Set-Cookie").value_or("");
    EXPECT_NE(cookie.find("; Max-Age=86400; Secure"), std::string::npos) << cookie;
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE expires_at > created_at"), 1);
}

TEST_F(Login, LogoutClearsTheCookieAndTheFirstSessionItNames) {
    create_user("alice", "correct horse", "admin");
    // Two logins of one user give two separate sessions; the second does not end the first.
    const auto c1 = login_cookie("alice", "correct horse");
    const auto c2 = login_cookie("alice", "correct horse");
    ASSERT_EQ(count("SELECT count(*) FROM sessions"), 2);

    // The unrelated cookie is passed over and the first session cookie, c1, decides. One row is
    // left afterwards, that of c2.
    const auto r = call("POST", "/api/auth/logout", {}, "theme=dark; " + c1 + "; " + c2);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(r.headers.get("Set-Cookie").value_or(""),
              "session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'admin_logout' AND actor = "
                    "'user:alice'"),
              1);

    // Anonymous, unknown token, no cookie: still 200, no audit row.
    for (const std::string cookie : {"", "session=unknown", "session=   "}) {
        const auto a = call("POST", "/api/auth/logout", {}, cookie);
        EXPECT_EQ(a.status, 200u);
    }
    // Still the single row from alice's logout: a request that names no existing session has
    // nobody to record.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'admin_logout'"), 1);
}

TEST_F(Login, ClientAddressFromTrustedProxyHeaders) {
    using api::auth::extract_client_ip;
    http::Headers h;
    // Each proxy appends the address it saw at the end of the list, so earlier entries are
    // whatever the client sent. The header also takes precedence over x-real-ip, which holds a
    // different address here.
    h.add("x-forwarded-for", "203.0.113.50, 192.0.2.10");
    h.add("x-real-ip", "192.0.2.20");
    // Trusted: the entry the proxy appended (the last), not the client's own claim.
    EXPECT_EQ(extract_client_ip(h, true, "10.0.0.1").to_string(), "192.0.2.10");
    // Not trusted: the socket peer.
    EXPECT_EQ(extract_client_ip(h, false, "10.0.0.1").to_string(), "10.0.0.1");
    // An unreadable forwarded list does not end the search: x-real-ip comes next, and the blanks
    // around it are trimmed.
    http::Headers bad;
    bad.add("x-forwarded-for", "junk");
    bad.add("x-real-ip", " 192.0.2.20 ");
    EXPECT_EQ(extract_client_ip(bad, true, "10.0.0.1").to_string(), "192.0.2.20");
    // With no usable header the socket peer is taken, IPv6 included, and without a peer the IPv4
    // loopback address.
    http::Headers none;
    none.add("x-forwarded-for", "junk");
    EXPECT_EQ(extract_client_ip(none, true, "::1").to_string(), "::1");
    EXPECT_EQ(extract_client_ip(none, true, std::nullopt).to_string(), "127.0.0.1");
}

TEST_F(Login, InternalErrorDetailOnlyWithAuthDebug) {
    ::setenv("KORVANE_AUTH_DEBUG", "TRUE", 1);
    // The variable is read on each call. "TRUE" switches the detail on, while "yes" does not and
    // leaves only the general message.
    EXPECT_EQ(api::auth::internal_error_response("boom").body,
              R"({"detail":"boom","error":"internal error"})");
    ::setenv("KORVANE_AUTH_DEBUG", "yes", 1);
    EXPECT_EQ(api::auth::internal_error_response("boom").body, R"({"error":"internal error"})");
    ::unsetenv("KORVANE_AUTH_DEBUG");
}
