/*
 * Tests the account commands and start-up checks: parsing the session lifetime, creating the first
 * administrator, and replacing Argon2 password hashes before a strict start. Passwords reach the
 * commands through temporary files, and failures are compared by the text of the core::Error they
 * throw. The database tests then read the user back or sign in to confirm the effect.
 */
#include <cstdlib>
#include <fstream>

#include "auth/commands.hpp"
#include "core/error.hpp"
#include "fixture.hpp"

using authtest::AuthFixture;

namespace {

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned.
std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Turns a thrown core::Error into its message and a normal return into "(no error)". Other
// exception types pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const core::Error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(SessionTtl, StartUpRefusesLifetimesThatCannotWork) {
    EXPECT_EQ(auth::parse_session_ttl_hours(nullptr), 8);
    EXPECT_EQ(auth::parse_session_ttl_hours("24"), 24);
    EXPECT_EQ(auth::parse_session_ttl_hours("+24"), 24);
    // Text that does not parse falls back to the default of 8, but a parsed number that is zero,
    // negative or far too large raises an error naming the variable.
    EXPECT_EQ(auth::parse_session_ttl_hours("abc"), 8);
    EXPECT_EQ(auth::parse_session_ttl_hours(" 24"), 8);  // nothing trimmed
    for (const char* bad : {"0", "-5", "99999999999"}) {
        const auto e = error_of([&] { auth::parse_session_ttl_hours(bad); });
        EXPECT_NE(e.find("SESSION_TTL_HOURS"), std::string::npos) << bad << ": " << e;
    }
}

class Commands : public AuthFixture {};

TEST_F(Commands, CreateAdminMakesASuperAdministratorOnce) {
    // Just the first line is the password, as the sign-in with "first line secret" below confirms.
    const auto file = write_file("auth-admin-pw", "first line secret\nsecond line\n");
    const cli::CreateAdminArgs args{"root", file};
    EXPECT_EQ(auth::run_create_admin(*state_->pool, *state_->password_hasher, args), 0);
    const auto user = db::auth::get_user_by_username(*state_->pool, "root");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->role, "super_admin");
    login_cookie("root", "first line secret");

    EXPECT_EQ(
        error_of([&] { auth::run_create_admin(*state_->pool, *state_->password_hasher, args); }),
        "user root already exists");
    const auto short_file = write_file("auth-admin-short", "short\n");
    EXPECT_EQ(error_of([&] {
                  auth::run_create_admin(*state_->pool, *state_->password_hasher,
                                         cli::CreateAdminArgs{"other", short_file});
              }),
              "Password must be at least 8 characters");
    // The five-character password is rejected without leaving a user row behind.
    EXPECT_FALSE(db::auth::get_user_by_username(*state_->pool, "other"));
}

TEST_F(Commands, PrepareFipsPasswordAndTheStrictStartCheck) {
    create_user("legacy", "old password", "admin");
    create_user("ops", "", "operator");
    // The count is 1 although there are two users: ops, created with an empty password, is not
    // included.
    EXPECT_NE(error_of([&] {
                  auth::refuse_strict_start_with_argon2_hashes(*state_->pool);
              }).find("1 user password(s)"),
              std::string::npos);
    const auto file = write_file("auth-fips-pw", "new password\n");
    EXPECT_EQ(error_of([&] {
                  auth::run_prepare_fips_password(*state_->pool,
                                                  cli::PrepareFipsPasswordArgs{"nobody", file});
              }),
              "no such user: nobody");
    auth::run_prepare_fips_password(*state_->pool, cli::PrepareFipsPasswordArgs{"legacy", file});
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the hash begins with this prefix.
    EXPECT_EQ(db::auth::get_user_by_username(*state_->pool, "legacy")
                  ->password_hash.rfind("$pbkdf2-sha256$600000$", 0),
              0u);
    // Replacing the hash of legacy removed the one that blocked the start, so the same check now
    // passes.
    EXPECT_EQ(error_of([&] { auth::refuse_strict_start_with_argon2_hashes(*state_->pool); }),
              "(no error)");
}
