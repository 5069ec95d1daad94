// /mcp on the UI router: mounting, the bearer-token check, the transport's
// framing and the protocol handler's answers.
#include <gtest/gtest.h>

#include <string>

#include "app/routers.hpp"
#include "mcp/fixture.hpp"
#include "support/log_capture.hpp"

namespace mcptest {
namespace {

// A complete initialize request with id 1. With a live token and the default headers it gets 200,
// so another status comes from whatever a test varied: the credential, the Accept header or the
// content type.
const json kInit = {{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "initialize"},
                    {"params",
                     {{"protocolVersion", "2025-06-18"},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};

using McpEndpoint = McpFixture;

TEST_F(McpEndpoint, DisabledPostureMountsNothing) {
    const auto token = mint("act");
    // The token is minted as usual, so a missing route and not a bad credential has to explain the
    // answer below.
    mount(McpMutations::all, true, /*enabled=*/false);
    const auto r = send("POST", kInit.dump(), "Bearer " + token);
    // A 401 here would mean that the token check is still mounted although the endpoint is
    // disabled.
    EXPECT_NE(r.status, 401u);
    EXPECT_EQ(r.body.find("jsonrpc"), std::string::npos);
    // The answer of the UI router for any path it has no route for.
    http::Request other;
    other.method = "POST";
    other.target = other.path = "/no-such-page";
    other.listener = "ui";
    const auto unknown = router_.handle(other);
    // The comparison is with the router's own answer for an unknown path, not with a fixed status,
    // so a disabled endpoint has to look just like a path that does not exist.
    EXPECT_EQ(r.status, unknown.status);
    EXPECT_EQ(r.body, unknown.body);
}

TEST_F(McpEndpoint, EveryMalformedOrDeadTokenGetsTheSameRefusal) {
    const auto token = mint("read");
    const auto revoked = mint("read", "revoked");
    const auto revoked_id =
        count("SELECT COUNT(*) FROM mcp_tokens WHERE label = 'revoked'");  // one row
    // The value is a row count. The UPDATE below finds its row by label alone, so exactly one
    // token may carry that label.
    ASSERT_EQ(revoked_id, 1);
    // Revocation is written straight into the row. The token text stays as minted, so revoked_at
    // alone makes it dead.
    state_->pool->autocommit([](pqxx::nontransaction& tx) {
        tx.exec(
            "UPDATE mcp_tokens SET revoked_at = '2020-01-01T00:00:00+00:00' "
            "WHERE label = 'revoked'");
    });
    // Several entries carry the live token, so they are refused for the form of the header: a
    // lower-case scheme, another scheme, or a control byte after the token. The last two are well
    // formed but name an unknown and a revoked token.
    const std::optional<std::string> refused[] = {
        std::nullopt,     "bearer " + token,          "Bearer   ",       "Bearer",
        "Basic " + token, "Bearer " + token + "\x01", "Bearer deadbeef", "Bearer " + revoked,
    };
    for (const auto& auth : refused) {
        SCOPED_TRACE(auth.value_or("(none)"));
        const auto r = send("POST", kInit.dump(), auth);
        // Status, challenge and body are equal for every entry, so a caller cannot tell a revoked
        // token from one that was never minted.
        EXPECT_EQ(r.status, 401u);
        EXPECT_EQ(r.headers.get("WWW-Authenticate").value_or(""), "Bearer");
        EXPECT_EQ(r.body, "mcp token required");
    }
    // A refused attempt must leave no trace of use: last_used_at of the revoked token is still
    // null after its request.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_tokens WHERE label = 'revoked' AND last_used_at IS "
                    "NOT NULL"),
              0);
    // The extra blank is trimmed away.
    EXPECT_EQ(send("POST", kInit.dump(), "Bearer  " + token).status, 200u);
    // Without a token the check comes before the method.
    EXPECT_EQ(send("GET", "", std::nullopt).status, 401u);
}

TEST_F(McpEndpoint, ADatabaseFailureDuringTheCheckIs503AndLoggedNot401) {
    const auto token = mint("read");
    testsupport::LogCapture log;
    // With the table renamed the lookup itself fails in the database, which is different from a
    // lookup that finds no row.
    state_->pool->autocommit([](pqxx::nontransaction& tx) {
        tx.exec("ALTER TABLE mcp_tokens RENAME TO mcp_tokens_away");
    });
    const auto r = send("POST", kInit.dump(), "Bearer " + token);
    // The name is restored before the checks because the last request of this test needs the table
    // again.
    state_->pool->autocommit([](pqxx::nontransaction& tx) {
        tx.exec("ALTER TABLE mcp_tokens_away RENAME TO mcp_tokens");
    });
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "mcp token check failed");
    // A challenge would tell the client to replace its token, although nothing was found wrong
    // with it.
    EXPECT_FALSE(r.headers.get("WWW-Authenticate"));
    const auto text = log.text();
    EXPECT_NE(text.find("mcp token check failed"), std::string::npos) << text;
    // The log names the step that failed, while the response carries just the general message.
    EXPECT_NE(text.find("verify_mcp_token: fetch"), std::string::npos) << text;
    // The same token works as soon as the table is back, so the failure is not held against it.
    EXPECT_EQ(send("POST", kInit.dump(), "Bearer " + token).status, 200u);
}

TEST_F(McpEndpoint, TransportFraming) {
    const auto token = mint("read");
    const auto bearer = "Bearer " + token;
    const auto get = send("GET", "", bearer);
    EXPECT_EQ(get.status, 405u);
    EXPECT_EQ(get.headers.get("Allow").value_or(""), "POST");
    // With a live token the method is judged, so DELETE gets 405; the same kind of request without
    // a token stops at 401.
    EXPECT_EQ(send("DELETE", "", bearer).status, 405u);
    // Accept has to name both media types. Either one alone gives 406, while their order and a q
    // parameter make no difference, as the 200 below shows.
    EXPECT_EQ(send("POST", kInit.dump(), bearer, "application/json").status, 406u);
    EXPECT_EQ(send("POST", kInit.dump(), bearer, "text/event-stream").status, 406u);
    EXPECT_EQ(send("POST", kInit.dump(), bearer, "text/event-stream, application/json; q=0.9",
                   "application/json; charset=utf-8")
                  .status,
              200u);
    EXPECT_EQ(
        send("POST", kInit.dump(), bearer, "application/json, text/event-stream", "text/plain")
            .status,
        415u);
    // The body cannot be read as JSON, so the answer is HTTP 400 with a JSON-RPC error inside;
    // -32700 is that standard's parse error.
    const auto unreadable = send("POST", "{not json", bearer);
    EXPECT_EQ(unreadable.status, 400u);
    EXPECT_EQ(json::parse(unreadable.body)["error"]["code"], -32700);
    // A message without an id is a notification and has no reply to carry, hence 202 and an empty
    // body.
    const auto note =
        send("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", bearer);
    EXPECT_EQ(note.status, 202u);
    EXPECT_TRUE(note.body.empty());
    // This one has an id but a result in place of a method, so it is a client's response and is
    // acknowledged in the same way.
    EXPECT_EQ(send("POST", R"({"jsonrpc":"2.0","id":4,"result":{}})", bearer).status, 202u);
}

TEST_F(McpEndpoint, InitializeAnnouncesTheServerAndNegotiatesTheVersion) {
    const auto token = mint("read");
    const auto answer = event_data(send("POST", kInit.dump(), "Bearer " + token));
    const auto& result = answer["result"];
    EXPECT_EQ(result["serverInfo"], (json{{"name", "korvane-ostrel"}, {"version", "0.1.0"}}));
    // The comparison is exact: tools is the sole capability announced, although the list methods
    // for prompts and resources do answer, with empty arrays.
    EXPECT_EQ(result["capabilities"], (json{{"tools", json::object()}}));
    EXPECT_EQ(result["protocolVersion"], "2025-06-18");
    const auto instructions = result["instructions"].get<std::string>();
    EXPECT_TRUE(instructions.starts_with("Korvane Ostrel v0.1.0 - on-premises certificate"));
    EXPECT_TRUE(instructions.ends_with(
        "Every page is also published at https://docs.korvane.dev/<slug>/ (e.g. "
        "https://docs.korvane.dev/concepts/certificate-files/)."));
    // The text ends in a full stop and not in a newline, so nine newlines make ten lines.
    EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 9);

    // A known version is echoed, even an older one such as 2024-11-05. An unknown one, or a null,
    // gets 2025-11-25. The json() entry sends the member with a null value; it does not leave it
    // out.
    for (const auto& [asked, answered] : {std::pair{json("2025-11-25"), "2025-11-25"},
                                          {json("2024-11-05"), "2024-11-05"},
                                          {json("1999-01-01"), "2025-11-25"},
                                          {json(), "2025-11-25"}})
        EXPECT_EQ(
            rpc("initialize", {{"protocolVersion", asked}}, token)["result"]["protocolVersion"],
            answered);
}

TEST_F(McpEndpoint, MethodTable) {
    const auto token = mint("read");
    EXPECT_EQ(rpc("ping", json::object(), token)["result"], json::object());
    EXPECT_EQ(rpc("prompts/list", json::object(), token)["result"]["prompts"], json::array());
    EXPECT_EQ(rpc("resources/list", json::object(), token)["result"]["resources"], json::array());
    EXPECT_EQ(rpc("resources/templates/list", json::object(), token)["result"]["resourceTemplates"],
              json::array());
    EXPECT_TRUE(
        rpc("server/discover", json::object(), token)["result"]["supportedVersions"].is_array());
    // The error message is the bare method name, with -32601, JSON-RPC's code for a method that is
    // not found.
    for (const char* method :
         {"prompts/get", "resources/read", "logging/setLevel", "tasks/get", "whatever/else"})
        EXPECT_EQ(rpc(method, json::object(), token)["error"],
                  (json{{"code", -32601}, {"message", method}}));
    // tools/list needs no initialize first and ignores a cursor.
    const auto tools = rpc("tools/list", {{"cursor", "x"}}, token)["result"];
    // All nine tools come in one page, which is why no nextCursor may appear.
    EXPECT_EQ(tools["tools"].size(), 9u);
    EXPECT_FALSE(tools.contains("nextCursor"));
    // Tool names are matched exactly: a capital letter or a trailing blank makes the name unknown.
    // The refusal is a JSON-RPC error with -32602, not a tool result.
    EXPECT_EQ(rpc("tools/call", {{"name", "Get_estate"}}, token)["error"],
              (json{{"code", -32602}, {"message", "unknown tool: Get_estate"}}));
    EXPECT_EQ(rpc("tools/call", {{"name", "get_estate "}}, token)["error"]["message"],
              "unknown tool: get_estate ");
}

TEST_F(McpEndpoint, FirstUseRaisesOneConnectedEventAndStampsTheToken) {
    const auto token = mint("act", "claude");
    // The lambda queries afresh at each call, so the same count can be taken after each ping.
    const auto events = [&] {
        return count(
            "SELECT COUNT(*) FROM activity_events WHERE message LIKE 'MCP client "
            "connected: claude (token %'");
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_tokens WHERE last_used_at IS NULL"), 1);
    rpc("ping", json::object(), token);
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_tokens WHERE last_used_at IS NULL"), 0);
    // An old stamp is refreshed, and still no second event.
    state_->pool->autocommit([](pqxx::nontransaction& tx) {
        // Backdating makes the refresh visible: the value set here lies below '2021', so the count
        // below can reach 1 only if the next ping writes a new stamp.
        tx.exec("UPDATE mcp_tokens SET last_used_at = '2020-01-01T00:00:00+00:00'");
    });
    rpc("ping", json::object(), token);
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_tokens WHERE last_used_at > '2021'"), 1);
    // This count is not tied to the label, so an event for any other client would show too. The ?
    // is PostgreSQL's test for a jsonb key, not a placeholder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_events WHERE message LIKE 'MCP client%' AND "
                    "metadata->>'scope' = 'act' AND metadata ? 'token_id'"),
              1);
}

}  // namespace
}  // namespace mcptest
