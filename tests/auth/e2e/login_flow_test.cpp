// Sign-in, sessions and the guards against the real binary and database.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "crypto/primitives.hpp"
#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/ostrel_process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpOptions;
using testsupport::HttpResult;

namespace {

// Recomputes what the server should keep in sessions.token_hash, so a test can find a session from
// its cookie alone. The digest is taken over the token's hex text as it stands in the cookie, not
// over the bytes that text encodes.
std::string sha256_hex(const std::string& s) {
    return core::hex_encode(crypto::sha256(crypto::view(s)));
}

// A migrated database with a super administrator made by `create-admin`, and
// the server running on it with `extra` in its environment.
class SignIn : public ::testing::Test {
  protected:
    // Not done in SetUp because each test chooses its own environment, and has to pass
    // KORVANE_REQUIRE_DB first. The order is fixed: the database must exist before its URL can go
    // into env_, and the administrator must exist before a test can log in.
    void start(std::map<std::string, std::string> extra = {}) {
        db_ = std::make_unique<testsupport::TestDatabase>();
        env_ = testsupport::base_env(db_->url());
        // Written after base_env, so a test's value replaces the default of the same name.
        for (auto& [k, v] : extra) env_[k] = v;

        const auto dir = std::filesystem::temp_directory_path() /
                         ("auth-e2e-" + std::to_string(::getpid()) + "-" + db_->name());
        std::filesystem::create_directories(dir);
        // Set before the first assertion, because TearDown takes a non-empty path as the sign that
        // there is a directory to remove.
        password_file_ = (dir / "password").string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before create-admin opens it. Later logins with "root password" succeed only if
        // the command stops reading at the first line break.
        std::ofstream(password_file_) << "root password\nignored second line\n";
        const auto made = testsupport::run_ostrel(
            {"create-admin", "--username", "root", "--password-file", password_file_}, env_, 60s);
        ASSERT_EQ(made.exit_code, 0) << made.out;

        // The lambda is the readiness check. An anonymous GET of this route is answered with 401,
        // so being ready means that the server answers, not that it answers 200. url() looks the
        // port up in env_ at the time of the call.
        ASSERT_TRUE(testsupport::start_ostrel(server_, env_, [&](testsupport::OstrelProcess& p) {
            return p.wait_http(url("/api/ui/access"), 30s);
        })) << server_->output();
    }
    void TearDown() override {
        // The process object goes first, while the database object still exists: db_ lives on
        // until the fixture itself is destroyed.
        server_.reset();
        // The path is still empty when a test was skipped before start(), and then there is
        // nothing to remove. Otherwise the parent is the directory made in start().
        if (!password_file_.empty())
            std::filesystem::remove_all(std::filesystem::path(password_file_).parent_path());
    }

    std::string url(const std::string& path) const {
        // Usable only once start() has filled env_, since at() throws for a missing key.
        return "http://127.0.0.1:" + env_.at("KORVANE_UI_PORT") + path;
    }
    // `cookie` is the whole value of the Cookie header, so it may hold several pairs, such as
    // "theme=dark; session= ". When it is empty the header is left out rather than sent blank.
    HttpResult post(const std::string& path, const std::string& body,
                    const std::string& cookie = {}) const {
        HttpOptions o;
        o.headers.push_back("Content-Type: application/json");
        if (!cookie.empty()) o.headers.push_back("Cookie: " + cookie);
        return testsupport::http_request("POST", url(path), body, o);
    }
    HttpResult get(const std::string& path, const std::string& cookie = {}) const {
        HttpOptions o;
        if (!cookie.empty()) o.headers.push_back("Cookie: " + cookie);
        return testsupport::http_get(url(path), o);
    }
    // Returns the answer without judging it, so the tests for 401 and 429 can use it too. Building
    // the body through json escapes any quote or backslash in the credentials.
    HttpResult login(const std::string& user, const std::string& password) const {
        return post("/api/auth/login", json{{"username", user}, {"password", password}}.dump());
    }
    // "session=<token>" from a successful login.
    std::string login_cookie(const std::string& user, const std::string& password) const {
        const auto r = login(user, password);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        const auto set = r.header("set-cookie");
        // Keeps the text before the first attribute: "session=ab12; HttpOnly; Path=/" becomes
        // "session=ab12", which is the form a client sends back.
        return set.substr(0, set.find(';'));
    }
    // The query must give at least one row with an integer in its first column. An empty `param`
    // means that nothing is bound, so a query containing $1 needs a non-empty value.
    std::int64_t count(const std::string& sql, const std::string& param = {}) {
        return db_->pool()->autocommit([&](pqxx::nontransaction& tx) {
            return (param.empty() ? tx.exec(sql) : tx.exec_params(sql, param))[0][0]
                .as<std::int64_t>();
        });
    }

    // Members are destroyed in reverse order of declaration, so server_, declared last, goes
    // before db_ even if TearDown did not reset it.
    std::unique_ptr<testsupport::TestDatabase> db_;
    std::map<std::string, std::string> env_;
    std::string password_file_;
    std::unique_ptr<testsupport::OstrelProcess> server_;
};

// Follows one session from login to logout and checks each step twice, in the HTTP answer and in
// the rows it leaves behind.
TEST_F(SignIn, LoginStoresOnlyTheTokenHashAuditsAndLogoutEndsTheSession) {
    KORVANE_REQUIRE_DB();
    start();
    const auto r = login("root", "root password");
    ASSERT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_EQ(r.body, R"({"status":"ok","username":"root"})");
    // Must stay a named variable: the match results in `m` point into this string. regex_match has
    // to cover the whole header, so an extra attribute such as Secure would fail the test. Max-Age
    // is the default lifetime, 8 hours * 3600 = 28800 seconds.
    const auto set = r.header("set-cookie");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        set, m,
        std::regex("session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/; Max-Age=28800")))
        << set;
    const std::string token = m[1];
    const std::string cookie = "session=" + token;

    // The pair of counts shows that the row is found by the hash and that the token itself is not
    // what the column holds.
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE token_hash = $1", sha256_hex(token)), 1);
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE token_hash = $1", token), 0);
    // The login row names the actor as plain 'root', while the logout row further down has
    // 'user:root'. A query on the audit log has to allow for both spellings.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'admin_login' AND actor = "
                    "'root'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE username = 'root' AND last_login_at IS NOT "
                    "NULL AND role = 'super_admin'"),
              1);

    // The cookie names the caller on the guarded routes.
    const auto page = get("/api/ui/access", cookie);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(json::parse(page.body)["users"][0]["username"], "root");
    EXPECT_EQ(json::parse(page.body)["can_manage_users"], true);

    const auto out = post("/api/auth/logout", "", cookie);
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.body, R"({"status":"ok"})");
    EXPECT_EQ(out.header("set-cookie"), "session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    // Logout deletes the row instead of marking it, so the table is empty again.
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'admin_logout' AND actor = "
                    "'user:root'"),
              1);
    // The client still sends the old cookie here. The 401 shows that the session is looked up on
    // the server, not taken from the cookie's own Max-Age.
    EXPECT_EQ(get("/api/ui/access", cookie).status, 401);

    // Logout without a session still clears the cookie, and audits nobody.
    const auto anon = post("/api/auth/logout", "");
    EXPECT_EQ(anon.status, 200);
    EXPECT_EQ(anon.header("set-cookie"), "session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
    // The one row is from root's logout above; the anonymous call added none.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'admin_logout'"), 1);
}

TEST_F(SignIn, EveryCredentialFailureAnswersTheSame401AndWritesNothing) {
    KORVANE_REQUIRE_DB();
    // The root login and the six cases make seven attempts, which the default of 5 per 60 seconds
    // would cut short with 429 answers.
    start({{"KORVANE_LOGIN_RATE_LIMIT", "100/60"}});
    const auto root = login_cookie("root", "root password");
    // An operator account has no usable password.
    ASSERT_EQ(
        post("/api/ui/access/action",
             R"({"action":"create_user","username":"ops","password":"","role":"operator"})", root)
            .status,
        200);
    // Both baselines are taken after the setup, since the root login has already added a session
    // and an audit row. Only what the failed logins write can change the counts from here on.
    const auto sessions = count("SELECT count(*) FROM sessions");
    const auto audits = count("SELECT count(*) FROM audit_log");

    struct Case {
        const char* what;
        const char* user;
        const char* password;
    };
    // Names are compared exactly, without trimming or case folding. For "ops", neither the empty
    // password given at creation nor the text "!nologin" opens the account.
    const Case cases[] = {
        {"unknown user", "nobody", "root password"},
        {"wrong password", "root", "not the password"},
        {"name with a leading blank", " root", "root password"},
        {"name in other letters", "Root", "root password"},
        {"account without a password", "ops", ""},
        {"account without a password, any text", "ops", "!nologin"},
    };
    for (const auto& c : cases) {
        const auto r = login(c.user, c.password);
        EXPECT_EQ(r.status, 401) << c.what;
        // Status, body and the absence of a cookie are the same in each case, so the answer does
        // not tell a caller whether the name exists.
        EXPECT_EQ(r.body, R"({"error":"invalid credentials"})") << c.what;
        EXPECT_EQ(r.header("set-cookie"), "") << c.what;
    }
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), sessions);
    EXPECT_EQ(count("SELECT count(*) FROM audit_log"), audits);

    // A body that is not a login request is refused by the reader.
    const auto bad = post("/api/auth/login", R"({"username":"root"})");
    // 400, not 401: the body has no password to check, and the message names the field that is
    // absent.
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(json::parse(bad.body)["error"].get<std::string>().find("missing field `password`"),
              std::string::npos)
        << bad.body;
}

TEST_F(SignIn, SixthAttemptWithinTheWindowIsRefusedWithRetryAfter) {
    KORVANE_REQUIRE_DB();
    start();  // the default limit: 5 per 60 s
    // Successes count like failures.
    for (int i = 0; i < 5; ++i) {
        // Rounds 0, 2 and 4 use the right password and rounds 1 and 3 a wrong one. That gives
        // three successes and two failures, five attempts in all, which is exactly the limit.
        const auto r = i % 2 ? login("root", "wrong") : login("root", "root password");
        EXPECT_EQ(r.status, i % 2 ? 401 : 200) << i;
    }
    for (int i = 0; i < 2; ++i) {  // a refused attempt does not extend the lock-out
        // The password is right, so a 429 shows that the limit is applied whatever the credentials
        // are.
        const auto r = login("root", "root password");
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.body, R"({"error":"too many login attempts, try again later"})");
        // The digits are checked first so that stoi has a number to read. The wait is at least 1
        // second, so a client is not told to retry at once, and at most the 60 second window.
        const auto retry = r.header("retry-after");
        ASSERT_TRUE(std::regex_match(retry, std::regex("[0-9]+"))) << retry;
        EXPECT_GE(std::stoi(retry), 1);
        EXPECT_LE(std::stoi(retry), 60);
    }
    // Rounds 0, 2 and 4 above. The two refused attempts had the right password as well but left no
    // row.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'admin_login'"), 3);
    EXPECT_NE(server_->output().find("login rate limited"), std::string::npos);
}

TEST_F(SignIn, GuardsTurnAwayAnonymousAndUnprivilegedCallers) {
    KORVANE_REQUIRE_DB();
    start({{"KORVANE_LOGIN_RATE_LIMIT", "100/60"}});
    // Anonymous, or with a session that does not exist.
    for (const std::string cookie : {"", "session=0123abcd", "theme=dark; session= "}) {
        const auto api = get("/api/ui/access", cookie);
        EXPECT_EQ(api.status, 401) << cookie;
        EXPECT_EQ(api.body, R"({"error":"admin authentication required","state":null})") << cookie;
        // The user id "x" belongs to nobody. A 401 instead of an answer about the unknown user
        // shows that the guard runs before the action is looked at.
        const auto action =
            post("/api/ui/access/action", R"({"action":"delete_user","user_id":"x"})", cookie);
        EXPECT_EQ(action.status, 401) << cookie;
    }
    struct Page {
        const char* path;
        const char* location;
    };
    // Pages redirect where the API answers 401. The path goes into `next` with each slash as %2F,
    // and the query is dropped: "/settings/dns?tab=2" leads to "/login?next=%2Fsettings%2Fdns".
    for (const Page& p : {Page{"/manage/abc-1", "/login?next=%2Fmanage%2Fabc-1"},
                          Page{"/access", "/login?next=%2Faccess"},
                          Page{"/activity/recent", "/login?next=%2Factivity%2Frecent"},
                          Page{"/access/tokens", "/login?next=%2Faccess%2Ftokens"},
                          Page{"/settings/dns?tab=2", "/login?next=%2Fsettings%2Fdns"}}) {
        const auto r = get(p.path);
        // The client helper has to hand back the redirect itself; if it followed it, the status
        // would be that of the login page.
        EXPECT_EQ(r.status, 303) << p.path;
        EXPECT_EQ(r.header("location"), p.location) << p.path;
    }

    // An "admin" may see the Access page but not manage users.
    const auto root = login_cookie("root", "root password");
    ASSERT_EQ(post("/api/ui/access/action",
                   R"({"action":"create_user","username":"ada","password":"ada password",)"
                   R"("role":"admin"})",
                   root)
                  .status,
              200);
    const auto ada = login_cookie("ada", "ada password");
    const auto page = get("/api/ui/access", ada);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(json::parse(page.body)["can_manage_users"], false);
    const auto denied =
        post("/api/ui/access/action",
             R"({"action":"create_user","username":"eve","password":"eve password",)"
             R"("role":"admin"})",
             ada);
    // 403, not 401: the caller is known but lacks the right. The count below confirms that the
    // refusal came before any row was written.
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body,
              R"({"error":"You are not authorized to perform this action","state":null,)"
              R"("refused":false})");
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE username = 'eve'"), 0);
    EXPECT_NE(server_->output().find("api/ui capability denied actor=user:ada role=admin"),
              std::string::npos);
}

// An MCP token lives no longer than the operator who minted it, and the
// Access page names that operator.
TEST_F(SignIn, AnOperatorsMcpTokensEndWithTheAccount) {
    KORVANE_REQUIRE_DB();
    // A directory apart from the one start() makes, because the server reads the installation
    // file's path from its environment and the file has to be there before it starts.
    const auto dir =
        std::filesystem::temp_directory_path() / ("auth-e2e-mcp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto installation = (dir / "installation.toml").string();
    std::ofstream(installation) << "[mcp]\nenabled = true\n";
    start({{"KORVANE_LOGIN_RATE_LIMIT", "100/60"},
           {"KORVANE_INSTALLATION_FILE", installation},
           {"APP_SECRET", "auth e2e app secret"}});
    const auto root = login_cookie("root", "root password");
    ASSERT_EQ(post("/api/ui/access/action",
                   R"({"action":"create_user","username":"sam","password":"sam password",)"
                   R"("role":"admin"})",
                   root)
                  .status,
              200);
    // Raises the role directly in the table. It has to happen before sam logs in, so that the
    // session and the token are made under the new role.
    db_->pool()->autocommit([](pqxx::nontransaction& tx) {
        tx.exec("UPDATE users SET role = 'super_admin' WHERE username = 'sam'");
    });
    const auto sam = login_cookie("sam", "sam password");
    // Ten years of validity, so that expiry cannot be the reason when the token is refused later
    // on.
    const auto minted = post("/api/ui/access/action",
                             R"({"action":"create_mcp_token","label":"sam's agent",)"
                             R"("scope":"act","expires_in_days":3650})",
                             sam);
    ASSERT_EQ(minted.status, 200) << minted.body;
    const auto token = json::parse(minted.body)["token"].get<std::string>();
    const auto token_id = json::parse(minted.body)["id"].get<std::string>();
    // Runs with the same env_, hence on the same database as the server. This token belongs to no
    // account and serves as the control that must outlive sam's.
    const auto cli = testsupport::run_ostrel(
        {"mcp-token", "--label", "cli token", "--scope", "read"}, env_, 60s);
    ASSERT_EQ(cli.exit_code, 0) << cli.out;
    const auto ping = [&](const std::string& bearer) {
        HttpOptions o;
        o.headers = {"Authorization: Bearer " + bearer, "Content-Type: application/json",
                     "Accept: application/json, text/event-stream"};
        return testsupport::http_request("POST", url("/mcp"),
                                         R"({"jsonrpc":"2.0","id":1,"method":"ping"})", o)
            .status;
    };
    EXPECT_EQ(ping(token), 200);

    auto tokens = json::parse(get("/api/ui/access", root).body)["mcp_tokens"];
    ASSERT_EQ(tokens.size(), 2u) << tokens.dump();
    // Tokens are told apart by id, so the check does not depend on the order of the list.
    for (const auto& t : tokens)
        EXPECT_EQ(t["minted_by"], t["id"] == token_id ? "user:sam" : "cli:mcp-token") << t.dump();

    // Counts on the list giving root first and sam second.
    const auto sam_id = json::parse(get("/api/ui/access", root).body)["users"][1]["id"];
    ASSERT_EQ(post("/api/ui/access/action",
                   json{{"action", "delete_user"}, {"user_id", sam_id}}.dump(), root)
                  .status,
              200);
    // The same token that was answered with 200 above, against the same running server: deleting
    // the account takes effect without a restart.
    EXPECT_EQ(ping(token), 401);
    tokens = json::parse(get("/api/ui/access", root).body)["mcp_tokens"];
    // Exactly sam's token is revoked; the one from the command line stays valid.
    for (const auto& t : tokens) EXPECT_EQ(t["revoked"], t["id"] == token_id) << t.dump();
    // The actor is root, who deleted the account, and not sam, who owned the token.
    EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE event_type = 'mcp_token_revoked' AND "
                    "actor = 'user:root' AND target_id = $1",
                    token_id),
              1);
    // TearDown removes only the password directory, so this one is removed here.
    std::filesystem::remove_all(dir);
}

TEST_F(SignIn, SessionLifetimeFollowsTheSetting) {
    KORVANE_REQUIRE_DB();
    start({{"SESSION_TTL_HOURS", "24"}});
    const auto r = login("root", "root password");
    ASSERT_EQ(r.status, 200);
    // 24 hours * 3600 = 86400 seconds.
    EXPECT_NE(r.header("set-cookie").find("; Max-Age=86400"), std::string::npos);
    EXPECT_EQ(r.header("set-cookie").find("Secure"), std::string::npos);  // plain HTTP
}

}  // namespace

// Refusals of the binary itself: a lifetime that cannot hold a session, and a
// second administrator under a taken name.
TEST(SignInRefusals, StartUpAndCreateAdmin) {
    KORVANE_REQUIRE_DB();
    testsupport::TestDatabase db;
    for (const char* ttl : {"0", "-3"}) {
        auto env = testsupport::base_env(db.url());
        env["SESSION_TTL_HOURS"] = ttl;
        // With no arguments the binary starts as the server, so it has to give up by itself, with
        // exit code 1 and a message naming the variable, before the 60 seconds are over.
        const auto r = testsupport::run_ostrel({}, env, 60s);
        EXPECT_EQ(r.exit_code, 1) << ttl << "\n" << r.out;
        EXPECT_NE(r.out.find("SESSION_TTL_HOURS"), std::string::npos) << r.out;
    }
    const auto file =
        std::filesystem::temp_directory_path() / ("auth-e2e-pw-" + std::to_string(::getpid()));
    std::ofstream(file) << "first password\n";
    const auto env = testsupport::base_env(db.url());
    const std::vector<std::string> args = {"create-admin", "--username", "boss", "--password-file",
                                           file.string()};
    // The same arguments are used twice. The first run creates "boss"; the second must fail
    // because the name is taken, and the count at the end shows that it added no second row.
    EXPECT_EQ(testsupport::run_ostrel(args, env, 60s).exit_code, 0);
    const auto again = testsupport::run_ostrel(args, env, 60s);
    EXPECT_NE(again.exit_code, 0) << again.out;
    std::filesystem::remove(file);
    EXPECT_EQ(db.pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT count(*) FROM users WHERE username = 'boss'")[0][0].as<int>();
    }),
              1);
}
