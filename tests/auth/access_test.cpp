/*
 * Drives the Access page's read route and action route through the router, then checks the outcome
 * in later responses and in the database. Each test starts with a signed-in super administrator,
 * whose cookie accompanies most requests; other accounts are made to show what a lesser role, a
 * deletion or a password reset changes. Refusals share one JSON shape, which a single helper
 * checks. Where a rule cannot be isolated over HTTP, such as two deletions racing, the database
 * functions are called directly. Sessions are live state: once root is deleted or its password
 * reset, its cookie no longer works.
 */
#include <thread>

#include "db/fleet/enrollment.hpp"
#include "fixture.hpp"

using authtest::AuthFixture;
using nlohmann::json;

// Holds root's id and session cookie for the tests. The id lets a test aim an action at the very
// account that is signed in.
class Access : public AuthFixture {
  protected:
    void SetUp() override {
        AuthFixture::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the
        // lines below would go on to use a fixture that was not set up.
        if (IsSkipped()) return;
        ::setenv("APP_SECRET", "test-app-secret", 1);
        root_id_ = create_user("root", "root password", "super_admin");
        root_ = login_cookie("root", "root password");
    }
    http::Response action(const json& body, const std::string& cookie) {
        return post_json("/api/ui/access/action", body, cookie);
    }
    // Sends the body as root, so a refusal comes from the rule under test and not from a missing
    // permission. The body is printed with each failure because tests call this several times.
    void expect_refusal(const json& body, unsigned status, const std::string& message) {
        const auto r = action(body, root_);
        EXPECT_EQ(r.status, status) << body.dump() << " -> " << r.body;
        EXPECT_EQ(json_of(r).value("error", ""), message) << body.dump();
        // Only the key is required here; its value may be null.
        EXPECT_TRUE(json_of(r).contains("state"));
        // The default of true makes an absent member fail as well: the key must be there and be
        // false.
        EXPECT_EQ(json_of(r).value("refused", true), false);
    }
    std::string root_id_;
    std::string root_;
};

TEST_F(Access, PageListsUsersAndTokensWithoutSecrets) {
    create_user("auditor1", "auditor pass", "auditor");
    // A token is minted first so that there is a real secret to search the page for.
    const auto minted =
        action({{"action", "create_mcp_token"}, {"label", "bot"}, {"scope", "read"}}, root_);
    ASSERT_EQ(minted.status, 200u) << minted.body;

    const auto r = call("GET", "/api/ui/access", {}, root_);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto page = json_of(r);
    ASSERT_EQ(page["users"].size(), 2u);
    EXPECT_EQ(page["users"][0]["username"], "root");  // oldest first
    // SetUp has signed root in, while auditor1 has not signed in yet. The auditor's login
    // therefore has to stay below these checks.
    EXPECT_FALSE(page["users"][0]["last_login"].is_null());
    EXPECT_TRUE(page["users"][1]["last_login"].is_null());
    EXPECT_EQ(page["can_manage_users"], true);
    ASSERT_EQ(page["mcp_tokens"].size(), 1u);
    EXPECT_EQ(page["mcp_tokens"][0]["label"], "bot");
    EXPECT_EQ(page["mcp_tokens"][0]["revoked"], false);
    // The search runs over the raw body, so it catches the word at any depth, also inside a longer
    // member name. No label or username in this test may contain it.
    EXPECT_EQ(r.body.find("password"), std::string::npos);
    EXPECT_EQ(r.body.find("token_hash"), std::string::npos);
    EXPECT_EQ(r.body.find(json_of(minted)["token"].get<std::string>()), std::string::npos);

    // access_dashboard without manage_users: page yes, actions no.
    const auto aud = login_cookie("auditor1", "auditor pass");
    const auto ar = call("GET", "/api/ui/access", {}, aud);
    ASSERT_EQ(ar.status, 200u);
    EXPECT_EQ(json_of(ar)["can_manage_users"], false);
    // The request is valid and its target exists, so the missing permission alone explains the
    // 403.
    const auto denied = action({{"action", "delete_user"}, {"user_id", root_id_}}, aud);
    EXPECT_EQ(denied.status, 403u);
    // Comparing the whole text also fixes the order of the keys and shows that state is sent as
    // null, not left out.
    EXPECT_EQ(
        denied.body,
        R"({"error":"You are not authorized to perform this action","state":null,"refused":false})");
}

TEST_F(Access, CreateUserRulesAndRefusals) {
    ASSERT_EQ(action({{"action", "create_user"},
                      {"username", "  bob  "},
                      {"password", "long enough"},
                      {"role", "admin"}},
                     root_)
                  .status,
              200u);
    ASSERT_TRUE(db::auth::get_user_by_username(*state_->pool, "bob"));  // trimmed
    login_cookie("bob", "long enough");
    // An empty password is accepted although a short one is refused further down. The row then
    // holds a fixed marker where the hash would be.
    ASSERT_EQ(action({{"action", "create_user"},
                      {"username", "ops"},
                      {"password", ""},
                      {"role", "operator"}},
                     root_)
                  .status,
              200u);
    EXPECT_EQ(db::auth::get_user_by_username(*state_->pool, "ops")->password_hash, "!nologin");

    // One character past the limit of 128.
    const std::string long_name(129, 'x');
    // Blanks are trimmed before the length is judged, so three blanks count as an empty name.
    expect_refusal({{"action", "create_user"},
                    {"username", "   "},
                    {"password", "long enough"},
                    {"role", "admin"}},
                   400, "Username must be 1-128 characters");
    expect_refusal({{"action", "create_user"},
                    {"username", long_name},
                    {"password", "long enough"},
                    {"role", "admin"}},
                   400, "Username must be 1-128 characters");
    // The password "7 bytes" is itself seven characters long, one short of the minimum.
    expect_refusal(
        {{"action", "create_user"}, {"username", "c"}, {"password", "7 bytes"}, {"role", "admin"}},
        400, "Password must be at least 8 characters");
    // Role names are case-sensitive. Accounts with super_admin or auditor exist, but this action
    // does not hand out those roles; the tests make them with create_user.
    for (const char* role : {"Admin", "super_admin", "auditor", ""})
        expect_refusal({{"action", "create_user"},
                        {"username", "c"},
                        {"password", "long enough"},
                        {"role", role}},
                       400, "Role must be admin or operator");
    // The name was stored trimmed by the first request of this test, so plain "bob" collides with
    // it.
    expect_refusal({{"action", "create_user"},
                    {"username", "bob"},
                    {"password", "long enough"},
                    {"role", "admin"}},
                   409, "A user with that username already exists");
}

// Bodies are read by the strict reader: the fault is named and nothing changes.
TEST_F(Access, UnreadableBodiesAreRefusedAndNamed) {
    create_user("aud", "auditor pass", "auditor");
    const auto aud = login_cookie("aud", "auditor pass");
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    // A repeated field is refused even when both values are equal. For the lifetime, -1 is an
    // integer out of range and 3.5 is the wrong type, so the messages differ. In the array form
    // the tag is not counted: one field follows it where three are expected.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"action":"promote_user"})",
         prefix +
             "unknown variant `promote_user`, expected one of `create_user`, `reset_password`, "
             "`revoke_mcp_token`, `create_mcp_token`, `delete_user`"},
        {R"({"action":"delete_user","action":"delete_user","user_id":"x"})",
         prefix + "duplicate field `action`"},
        {R"({"action":"delete_user","user_id":"a","user_id":"b"})",
         prefix + "duplicate field `user_id`"},
        {R"({"user_id":"x"})", prefix + "missing field `action`"},
        {R"({"action":"reset_password","user_id":"x"})", prefix + "missing field `password`"},
        {R"({"action":"delete_user","user_id":7})",
         prefix + "invalid type: integer `7`, expected a string"},
        {R"({"action":"create_mcp_token","label":"x","scope":"read","expires_in_days":-1})",
         prefix + "invalid value: integer `-1`, expected u32"},
        {R"({"action":"create_mcp_token","label":"x","scope":"read","expires_in_days":3.5})",
         prefix + "invalid type: floating point `3.5`, expected u32"},
        {R"(["create_mcp_token","x"])",
         prefix + "invalid length 1, expected struct variant AccessAction::CreateMcpToken with 3 "
                  "elements"},
        {R"({"action":)", "Failed to parse the request body as JSON: "},
    };
    for (const auto& [body, message] : cases) {
        const auto r = call("POST", "/api/ui/access/action", body, root_);
        EXPECT_EQ(r.status, 400u) << body << " -> " << r.body;
        // rfind with position 0 matches at the start only, so each message is a required prefix.
        // The broken JSON case depends on this, as its entry gives just the beginning of the
        // error.
        EXPECT_EQ(json_of(r).value("error", "").rfind(message, 0), 0u) << body << " -> " << r.body;
        // The route's layer comes before the body: without manage_users it is 403.
        EXPECT_EQ(call("POST", "/api/ui/access/action", body, aud).status, 403u) << body;
    }
    // The two are root and aud; none of the refused bodies added or removed a user.
    EXPECT_EQ(count("SELECT count(*) FROM users"), 2);

    // Members an action does not know are skipped; null reads as absent.
    const auto r = call("POST", "/api/ui/access/action",
                        R"({"action":"create_mcp_token","label":"x","scope":"read",)"
                        R"("expires_in_days":null,"colour":"blue"})",
                        root_);
    EXPECT_EQ(r.status, 200u) << r.body;
    // The array form: the tag, then the fields in order.
    EXPECT_EQ(
        call("POST", "/api/ui/access/action", R"(["create_mcp_token","y","act",5])", root_).status,
        200u);
    // The wrong content type is refused before anything is read.
    http::Request req;
    // The body is well formed, so the content type alone explains the refusal. The request is
    // built by hand to set that header.
    req.method = "POST";
    req.path = req.target = "/api/ui/access/action";
    req.body = R"({"action":"delete_user","user_id":"x"})";
    req.headers.add("content-type", "text/plain");
    req.headers.add("cookie", root_);
    const auto wrong = router_.handle(req);
    // This route answers a wrong content type with 400, not 415.
    EXPECT_EQ(wrong.status, 400u);
    EXPECT_EQ(json_of(wrong)["error"], "Expected request with `Content-Type: application/json`");
}

TEST_F(Access, ResetPasswordEndsEverySessionOfThatUser) {
    const auto id = create_user("bob", "old password", "admin");
    const auto bob = login_cookie("bob", "old password");
    // Shows that bob's cookie works before the reset; otherwise the 401 further down would prove
    // nothing.
    ASSERT_EQ(call("GET", "/api/ui/access", {}, bob).status, 200u);

    // The new password is long enough here, so the unknown id is the only fault in the request.
    expect_refusal(
        {{"action", "reset_password"}, {"user_id", "no-such-id"}, {"password", "new password"}},
        404, "User not found");
    expect_refusal({{"action", "reset_password"}, {"user_id", id}, {"password", "short"}}, 400,
                   "Password must be at least 8 characters");
    ASSERT_EQ(
        action({{"action", "reset_password"}, {"user_id", id}, {"password", "new password"}}, root_)
            .status,
        200u);
    // Bob did not sign out. The reset made by root ended his session.
    EXPECT_EQ(call("GET", "/api/ui/access", {}, bob).status, 401u);
    EXPECT_EQ(
        post_json("/api/auth/login", {{"username", "bob"}, {"password", "old password"}}).status,
        401u);
    login_cookie("bob", "new password");

    // Resetting one's own password ends the current session too.
    ASSERT_EQ(
        action(
            {{"action", "reset_password"}, {"user_id", root_id_}, {"password", "root password 2"}},
            root_)
            .status,
        200u);
    // The reset request itself still answered 200; the cookie that sent it is dead from then on,
    // so root_ cannot be used after this point.
    EXPECT_EQ(call("GET", "/api/ui/access", {}, root_).status, 401u);
}

// Root can be deleted here because root2 remains. The rule about the last super administrator is
// then checked on the database function, since over the route root2 would be asking to delete
// itself, which has a refusal of its own.
TEST_F(Access, DeleteUserKeepsTheLastSuperAdministrator) {
    const auto other = create_user("root2", "root password", "super_admin");
    const auto admin = create_user("adm", "admin password", "admin");
    // A second super administrator exists at this point, so this refusal is about deleting oneself
    // and not about being the last one.
    expect_refusal({{"action", "delete_user"}, {"user_id", root_id_}}, 409,
                   "You cannot delete your own account");
    expect_refusal({{"action", "delete_user"}, {"user_id", "missing"}}, 404, "User not found");
    ASSERT_EQ(action({{"action", "delete_user"}, {"user_id", admin}}, root_).status, 200u);

    const auto root2 = login_cookie("root2", "root password");
    ASSERT_EQ(action({{"action", "delete_user"}, {"user_id", root_id_}}, root2).status, 200u);
    // Deleting the user also removes its sessions, so no row is left that points to a missing
    // account.
    EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id = '" + root_id_ + "'"), 0);
    // root2 is now the only super administrator.
    EXPECT_EQ(db::auth::delete_user_keeping_super_admin(*state_->pool, other),
              db::auth::DeleteUserOutcome::last_super_admin);
}

TEST_F(Access, ConcurrentDeletionsLeaveOneSuperAdministrator) {
    const auto a = create_user("sa-a", "pw pw pw pw", "super_admin");
    const auto b = create_user("sa-b", "pw pw pw pw", "super_admin");
    // Root is lowered so that the two new accounts are the only super administrators. With root
    // still counted, both deletions could rightly succeed.
    state_->pool->autocommit([&](pqxx::nontransaction& tx) {
        tx.exec_params("UPDATE users SET role = 'admin' WHERE id = $1", root_id_);
    });
    // Each deletion alone would be allowed; together only one may succeed.
    db::auth::DeleteUserOutcome ra{}, rb{};
    // Each thread writes its own result variable, and both are read only after the joins, so the
    // results need no lock.
    std::thread ta([&] { ra = db::auth::delete_user_keeping_super_admin(*state_->pool, a); });
    std::thread tb([&] { rb = db::auth::delete_user_keeping_super_admin(*state_->pool, b); });
    ta.join();
    tb.join();
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE role = 'super_admin'"), 1);
    // On two bools != is an exclusive or: one outcome must be deleted and the other not. Two
    // successes fail the check, and so do two refusals.
    EXPECT_TRUE((ra == db::auth::DeleteUserOutcome::deleted) !=
                (rb == db::auth::DeleteUserOutcome::deleted));
}

TEST_F(Access, McpTokensMintAndRevoke) {
    auto r =
        action({{"action", "create_mcp_token"}, {"label", "  ci bot "}, {"scope", "act"}}, root_);
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto minted = json_of(r);
    EXPECT_EQ(r.body.find(R"({"id":)"), 0u);  // keys in order id, label, scope, expires_at, token
    EXPECT_EQ(minted["label"], "ci bot");
    EXPECT_EQ(minted["token"].get<std::string>().size(), 64u);
    const auto id = minted["id"].get<std::string>();
    // The audit row names the signed-in user as actor and holds the trimmed label. No lifetime was
    // sent, yet the detail still has an expires part, which the pattern leaves open.
    EXPECT_EQ(
        count("SELECT count(*) FROM audit_log WHERE event_type = 'mcp_token_minted' AND actor "
              "= 'user:root' AND target_id = '" +
              id +
              "' AND detail LIKE 'MCP token minted "
              "from the Access page: label=ci bot scope=act expires=%'"),
        1);
    // The raw token is not stored; its keyed hash verifies once.
    EXPECT_EQ(count("SELECT count(*) FROM mcp_tokens WHERE token_hash = '" +
                    minted["token"].get<std::string>() + "'"),
              0);
    // Verification takes the hash and not the raw token. The value is kept because the same lookup
    // must fail after the revocation below.
    const auto hash = enrollment::hash_token(minted["token"]);
    auto v = db::mcp_tokens::verify_mcp_token(*state_->pool, hash);
    ASSERT_TRUE(v);
    // The second member of the pair tells whether this was the first successful check; the next
    // lookup of the same hash gets false.
    EXPECT_TRUE(v->second);  // first use
    v = db::mcp_tokens::verify_mcp_token(*state_->pool, hash);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->second);

    // The first entry is wrong twice and gets the label message, so the label is judged before the
    // scope. The others sit just outside a bound: 129 characters against 128, and 0 and 3651 days
    // against 1 to 3650.
    for (const auto& bad : std::vector<std::pair<json, std::string>>{
             {{{"label", ""}, {"scope", "oops"}}, "label must not be empty"},
             {{{"label", std::string(129, 'l')}, {"scope", "read"}},
              "label must be at most 128 characters"},
             {{{"label", "x"}, {"scope", "Read"}}, "scope must be 'read' or 'act'"},
             {{{"label", "x"}, {"scope", "read"}, {"expires_in_days", 0}},
              "lifetime must be between 1 and 3650 days"},
             {{{"label", "x"}, {"scope", "read"}, {"expires_in_days", 3651}},
              "lifetime must be between 1 and 3650 days"},
         }) {
        json body = bad.first;
        body["action"] = "create_mcp_token";
        expect_refusal(body, 400, bad.second);
    }
    // A negative lifetime fails while the body is being read, before the range check, so its
    // message is not the one in the table above; only the status is checked.
    EXPECT_EQ(action({{"action", "create_mcp_token"},
                      {"label", "x"},
                      {"scope", "read"},
                      {"expires_in_days", -1}},
                     root_)
                  .status,
              400u);
    // 128 multi-byte characters pass: the limit counts characters.
    std::string wide;
    // In UTF-8 this letter takes two bytes, so the label is 256 bytes long but 128 characters. A
    // limit on bytes would refuse it.
    for (int i = 0; i < 128; ++i) wide += "é";
    EXPECT_EQ(
        action({{"action", "create_mcp_token"}, {"label", wide}, {"scope", "read"}}, root_).status,
        200u);

    // An id that is not a UUID is malformed and gets 400, while a well-formed one that matches no
    // token gets 404.
    expect_refusal({{"action", "revoke_mcp_token"}, {"id", "not-a-uuid"}}, 400,
                   "invalid mcp token id");
    expect_refusal({{"action", "revoke_mcp_token"}, {"id", "00000000-0000-4000-8000-000000000000"}},
                   404, "no such MCP token");
    // The id as typed in upper case names the same token.
    std::string upper = id;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(action({{"action", "revoke_mcp_token"}, {"id", upper}}, root_).status, 200u);
    // Revoking a revoked token succeeds again and is audited again, which is why two rows are
    // expected below.
    ASSERT_EQ(action({{"action", "revoke_mcp_token"}, {"id", id}}, root_).status, 200u);  // again
    EXPECT_FALSE(db::mcp_tokens::verify_mcp_token(*state_->pool, hash));
    // Both rows hold the id in its original lower-case spelling, also the one for the request that
    // sent it in upper case.
    EXPECT_EQ(
        count("SELECT count(*) FROM audit_log WHERE event_type = 'mcp_token_revoked' AND detail = "
              "'MCP token " +
              id + " revoked from the Access page'"),
        2);
    const auto page = json_of(call("GET", "/api/ui/access", {}, root_));
    // Stays false if the token is absent from the page, so the check also proves that revoked
    // tokens are still listed.
    bool seen = false;
    for (const auto& t : page["mcp_tokens"])
        if (t["id"] == id) seen = t["revoked"] == true;
    EXPECT_TRUE(seen);
}

TEST_F(Access, ActionBodiesPastTheSmallLimitAnswer413) {
    // The label also breaks the limit of 128 characters. Getting 413 and not 400 shows that the
    // size of the body is judged before its content.
    const json big = {{"action", "create_mcp_token"},
                      {"label", std::string(5000, 'x')},
                      {"scope", "read"}};
    const auto r = action(big, root_);
    EXPECT_EQ(r.status, 413u) << r.body;
    EXPECT_EQ(json_of(r).value("error", ""),
              "Failed to buffer the request body: length limit exceeded");
}
