// tools/call through the real endpoint: the read arms and the checks the
// write arms make before anything is read or changed.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "mcp/gate.hpp"

namespace mcptest {
namespace {

using McpTools = McpFixture;

TEST_F(McpTools, DocsTools) {
    const auto token = mint("read");
    const auto listing = call("list_docs", json::object(), token);
    EXPECT_EQ(listing["isError"], false);
    const auto& docs = listing["structuredContent"]["docs"];
    ASSERT_EQ(docs.size(), 13u);
    EXPECT_EQ(docs[0]["slug"], "concepts/certificate-files");
    EXPECT_EQ(docs[12]["slug"], "how-to/recover-from-refusals");
    EXPECT_EQ(listing["content"][0]["type"], "text");

    const auto page = call("read_doc", {{"slug", " /concepts/certificate-files.md "}}, token);
    EXPECT_EQ(page["isError"], false);
    EXPECT_TRUE(page["structuredContent"]["markdown"].get<std::string>().starts_with(
        "# Certificate files: naming, discovery and takeover"));
    EXPECT_EQ(tool_error("read_doc", {{"slug", "nope"}}, token),
              "no embedded doc has the slug \"nope\". Call list_docs for the slugs this Ostrel "
              "carries (e.g. concepts/certificate-files); each entry also names its "
              "docs.korvane.dev URL.");
    // No slug at all looks up the empty one.
    EXPECT_TRUE(tool_error("read_doc", json::object(), token)
                    .starts_with("no embedded doc has the slug \"\"."));
}

TEST_F(McpTools, EmptyEstateAndFleet) {
    const auto token = mint("read");
    const auto estate = call("get_estate", {{"q", "   "}}, token)["structuredContent"];
    EXPECT_EQ(estate["rows"], json::array());
    EXPECT_EQ(estate["total"], 0);
    EXPECT_EQ(estate["summary"].size(), 11u);
    const auto veskos = call("list_veskos", json::object(), token)["structuredContent"];
    EXPECT_EQ(veskos, (json{{"active", 0}, {"total", 0}, {"veskos", json::array()}}));
    EXPECT_EQ(tool_error("get_vesko", {{"vesko", "web-1"}}, token), "Vesko not found: web-1");
    // get_vesko's argument record is read strictly.
    EXPECT_EQ(
        rpc("tools/call", {{"name", "get_vesko"}, {"arguments", json::object()}}, token)["error"],
        (json{{"code", -32602}, {"message", "missing field `vesko`"}}));
}

TEST_F(McpTools, WriteToolsCheckScopeBeforeTheGate) {
    const auto read = mint("read");
    const auto act = mint("act");
    mount(McpMutations::all, true);
    EXPECT_EQ(
        tool_error("manage_action", {{"fleet_id", "x"}, {"action", {{"action", "renew"}}}}, read),
        "this MCP token has 'read' scope; running an endpoint action needs an 'act' token");
    EXPECT_EQ(
        tool_error("vesko_action", {{"vesko", "x"}, {"action", {{"action", "scan_now"}}}}, read),
        "this MCP token has 'read' scope; running a Vesko action needs an 'act' token");
    EXPECT_EQ(tool_error("enroll_vesko", {{"name", "web-1"}}, read),
              "this MCP token has 'read' scope; enrolling a Vesko needs an 'act' token");

    mount(McpMutations::none, true);
    EXPECT_EQ(
        tool_error("manage_action", {{"fleet_id", "x"}, {"action", {{"action", "scan_now"}}}}, act),
        mcp::gate::refusal(McpMutations::none, "scan_now"));
    mount(McpMutations::safe, true);
    EXPECT_EQ(
        tool_error("manage_action", {{"fleet_id", "x"}, {"action", {{"action", "renew"}}}}, act),
        mcp::gate::refusal(McpMutations::safe, "renew"));
    // No action at all: the gate names the empty verb.
    EXPECT_EQ(tool_error("manage_action", {{"fleet_id", "x"}}, act),
              mcp::gate::refusal(McpMutations::safe, ""));
    EXPECT_EQ(tool_error("vesko_action", {{"vesko", "x"}, {"action", {{"action", "delete"}}}}, act),
              mcp::gate::refusal(McpMutations::safe, "delete"));
    // The lookup comes before the action is read.
    EXPECT_EQ(tool_error("vesko_action", {{"action", {{"action", "rename"}, {"nmae", 1}}}}, act),
              "Vesko not found: ");
}

TEST_F(McpTools, EnrolmentRefusals) {
    const auto act = mint("act");
    mount(McpMutations::all, false);
    EXPECT_EQ(tool_error("enroll_vesko", json::object(), act),
              "Vesko enrolment is not enabled on this Ostrel - set mcp.enroll_veskos = true in "
              "installation.toml");
    mount(McpMutations::none, true);
    const auto no_targets =
        tool_error("enroll_vesko", {{"name", "web-1"}, {"cert_dirs", json::array()}}, act);
    EXPECT_EQ(no_targets,
              "enroll_vesko needs both cert_dirs and targets (missing field `targets`): ask the "
              "operator which directories the box's server reads certificates from and which "
              "host[:port] endpoints it serves, then call again - pass [] when the answer is "
              "none. Never guess them.");
    EXPECT_EQ(rpc("tools/call",
                  {{"name", "enroll_vesko"},
                   {"arguments", {{"cert_dirs", json::array()}, {"targets", json::array()}}}},
                  act)["error"],
              (json{{"code", -32602}, {"message", "missing field `name`"}}));
    EXPECT_EQ(
        tool_error("enroll_vesko",
                   {{"name", "web-1"}, {"cert_dirs", {"etc"}}, {"targets", json::array()}}, act),
        "cert_dirs entry \"etc\" must be an absolute path");
    // Valid arguments, but nothing tells a Vesko where NATS is.
    EXPECT_TRUE(
        tool_error(
            "enroll_vesko",
            {{"name", "web-1"}, {"cert_dirs", json::array()}, {"targets", {"web.example.com"}}},
            act)
            .starts_with("Vesko NATS URL is not configured - set Settings"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM enrollment_tokens_v2"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE event_type = 'mcp_vesko_enrolled'"), 0);
}

TEST_F(McpTools, VeskoActionRunsThroughTheVeskosPageHandler) {
    const auto act = mint("act");
    const auto agent = add_active_agent("box-1");
    const auto token_id = state_->pool->autocommit([](pqxx::nontransaction& tx) {
        return tx.exec("SELECT id::text FROM mcp_tokens")[0][0].as<std::string>();
    });
    const auto listed = call("list_veskos", json::object(), act)["structuredContent"];
    EXPECT_EQ(listed["total"], 1);
    EXPECT_EQ(listed["active"], 1);
    EXPECT_EQ(listed["veskos"][0]["endpoint_count"], 0);
    EXPECT_EQ(call("get_vesko", {{"vesko", agent}}, act)["structuredContent"]["name"], "box-1");

    const auto renamed =
        call("vesko_action",
             {{"vesko", "box-1"}, {"action", {{"action", "rename"}, {"name", "box-2"}}}}, act);
    EXPECT_EQ(renamed["isError"], false) << renamed.dump();
    EXPECT_EQ(renamed["structuredContent"],
              (json{{"applied", true},
                    {"id", agent},
                    {"note",
                     "The Vesko applies this on its next command poll. Call get_vesko to confirm "
                     "it came through."},
                    {"vesko", "box-1"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE name = 'box-2'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE actor = 'mcp:" + token_id + "'"), 1);
    // The handler's refusal is passed on as its message alone.
    EXPECT_EQ(
        tool_error("vesko_action",
                   {{"vesko", agent}, {"action", {{"action", "rename"}, {"name", "a b"}}}}, act),
        "Vesko name must be 1-64 characters: letters, digits, '.', '_' or '-'");
    EXPECT_TRUE(
        tool_error("vesko_action", {{"vesko", agent}, {"action", {{"action", "rename"}}}}, act)
            .starts_with("not a VeskoAction: missing field `name`"));
}

}  // namespace
}  // namespace mcptest
