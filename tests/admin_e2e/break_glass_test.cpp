// POST /api/admin/break-glass/issue: the gates and the no-agent answer.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "admin_e2e/harness.hpp"
#include "api/admin/break_glass.hpp"

namespace {

// Sends requests to the break-glass issue endpoint of an admin server and calls its allowlist
// function directly. The server tests share this setting and the body built by issue_body(), and
// vary the switch, the domain, the reason or the role to see which gate refuses. A request that
// passes them all still ends without a certificate, as no agent is registered; that result is
// checked in the response, in audit_log and in the server output.
const std::string kAllowlist = " App.Example.com , ,other.example.com";

TEST(BreakGlassAllowlist, ExactNamesIgnoringCase) {
    // The whole name must match apart from case: a subdomain, the parent domain, a trailing dot or
    // a leading blank is enough to fail.
    const std::vector<std::string> list = {"App.Example.com", "other.example.com"};
    const std::pair<std::string, bool> cases[] = {
        {"app.example.com", true},   {"APP.EXAMPLE.COM", true},
        {"Other.Example.com", true}, {"sub.app.example.com", false},
        {" app.example.com", false}, {"example.com", false},
        {"app.example.com.", false}, {"", false},
    };
    for (const auto& [domain, allowed] : cases)
        EXPECT_EQ(api::admin::break_glass_allowed(list, domain), allowed) << domain;
    // An empty list allows nothing, not everything.
    EXPECT_FALSE(api::admin::break_glass_allowed({}, "app.example.com"));
}

std::string issue_body(const std::string& domain, const std::string& reason = "outage") {
    return nlohmann::json{{"domain", domain}, {"reason", reason}}.dump();
}

TEST(BreakGlassSwitch, OnlyTheExactTextTurnsItOn) {
    KORVANE_REQUIRE_DB();
    for (const char* value : {"", "TRUE", "1"}) {
        SCOPED_TRACE(value);
        std::map<std::string, std::string> env = {{"KORVANE_BREAK_GLASS_DOMAINS", kAllowlist}};
        // An entry without text leaves the variable out of the environment altogether.
        if (*value) env["BREAK_GLASS_ACME_FALLBACK"] = value;
        admin_e2e::AdminServer server(env);
        const auto root = server.user_cookie("root", "super_admin");
        // The role and the domain would both be accepted, so the refusal can come only from the
        // switch.
        const auto r = server.send("POST", "/api/admin/break-glass/issue",
                                   issue_body("app.example.com"), root);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body,
                  R"x({"error":"break-glass not enabled (set BREAK_GLASS_ACME_FALLBACK=true)"})x");
    }
}

TEST(BreakGlassGates, AllowlistNoAgentAndRoles) {
    KORVANE_REQUIRE_DB();
    // The setting has blanks around its first name and an empty item, yet app.example.com is found
    // on the list, so names are trimmed when it is read. The requested domain is not trimmed: with
    // a leading blank it is refused.
    admin_e2e::AdminServer server(
        {{"KORVANE_BREAK_GLASS_DOMAINS", kAllowlist}, {"BREAK_GLASS_ACME_FALLBACK", "true"}});
    const auto root = server.user_cookie("root", "super_admin");
    const auto admin = server.user_cookie("ada", "admin");

    const auto sub = server.send("POST", "/api/admin/break-glass/issue",
                                 issue_body("sub.app.example.com"), root);
    EXPECT_EQ(sub.status, 403);
    EXPECT_EQ(sub.body, R"({"error":"domain 'sub.app.example.com' not on break-glass allowlist"})");
    const auto blank =
        server.send("POST", "/api/admin/break-glass/issue", issue_body(" app.example.com"), root);
    EXPECT_EQ(blank.body, R"({"error":"domain ' app.example.com' not on break-glass allowlist"})");

    // An empty reason is accepted, unlike a missing one, so this request gets through to the
    // search for an agent and ends in 409.
    const auto none = server.send("POST", "/api/admin/break-glass/issue",
                                  issue_body("app.example.com", ""), root);
    EXPECT_EQ(none.status, 409) << none.body;
    const auto body = nlohmann::json::parse(none.body);
    EXPECT_EQ(body["domain"], "app.example.com");
    EXPECT_EQ(body["error"],
              "no agent registered for domain - manual operator intervention required");
    EXPECT_EQ(body["note"].get<std::string>().rfind("No active Vesko agent has reported scans", 0),
              0u);
    EXPECT_EQ(body.size(), 3u);
    // exec1 throws unless the query gives exactly one row, so this also shows that the event was
    // recorded once. In SQL a NULL operand makes the whole || result NULL, so target_id goes
    // through coalesce and appears as a dash.
    const auto detail = server.db().pool()->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec1(
                "SELECT detail || '|' || actor || '|' || policy_version || '|' || "
                "coalesce(target_id, '-') FROM audit_log WHERE event_type = "
                "'break_glass_no_agent'")[0]
            .as<std::string>();
    });
    EXPECT_EQ(detail, R"({"domain":"app.example.com","outcome":"no active agent found for domain",)"
                      R"("reason":""}|user:root|v2|-)");
    EXPECT_NE(server.output().find("BREAK-GLASS rejected - no agent registered for domain"),
              std::string::npos);

    // The same domain passed for super_admin, so here the admin role is what gets refused.
    const auto refused =
        server.send("POST", "/api/admin/break-glass/issue", issue_body("app.example.com"), admin);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(
        refused.body,
        R"({"error":"You are not authorized to perform this action","state":null,"refused":false})");
    // A body without its reason never reaches the gates.
    const auto broken = server.send("POST", "/api/admin/break-glass/issue",
                                    R"({"domain":"app.example.com"})", root);
    EXPECT_EQ(broken.status, 400);
    EXPECT_NE(broken.body.find("missing field `reason`"), std::string::npos) << broken.body;
}

}  // namespace
