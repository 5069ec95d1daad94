#pragma once
// The UI listener's real router with /mcp mounted for a chosen posture, a
// real database and activity feed, and JSON-RPC over requests built the way
// the listener hands them to the router.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app_state.hpp"
#include "db/auth/mcp_tokens.hpp"
#include "http/deferred.hpp"
#include "http/router.hpp"
#include "app/routers.hpp"
#include "support/database.hpp"
#include "support/feed_state.hpp"

namespace mcptest {

using crypto::installation::McpMutations;
using nlohmann::json;

class McpFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::database_available()) GTEST_SKIP() << "no test PostgreSQL";
        ::setenv("APP_SECRET", "mcp-test-secret", 1);
        db_ = std::make_unique<testsupport::TestDatabase>();
        state_ = std::make_shared<AppState>();
        testsupport::with_activity_feed(*state_, db_->pool());
        mount(McpMutations::safe, true);
    }

    void mount(McpMutations mutations, bool enroll, bool enabled = true) {
        state_->mcp.enabled = enabled;
        state_->mcp.mutations = mutations;
        state_->mcp.enroll_veskos = enroll;
        router_ = build_ui_router(state_);
    }

    std::string mint(const std::string& scope, const std::string& label = "assistant") {
        return db::mcp_tokens::mint_mcp_token(*state_->pool, "user:test", "the tests", label, scope,
                                              std::nullopt)
            .token;
    }

    http::Response send(const std::string& method, const std::string& body,
                        const std::optional<std::string>& authorization,
                        const std::string& accept = "application/json, text/event-stream",
                        const std::string& content_type = "application/json") {
        http::Request req;
        req.method = method;
        req.target = req.path = "/mcp";
        req.body = body;
        req.remote_addr = "198.51.100.7";
        req.listener = "ui";
        if (authorization) req.headers.add("Authorization", *authorization);
        if (!accept.empty()) req.headers.add("Accept", accept);
        if (!content_type.empty()) req.headers.add("Content-Type", content_type);
        auto r = router_.handle(req);
        if (!r.deferred) return r;
        // A deferred answer (a replayed endpoint action): wait for it.
        std::promise<http::Response> ready;
        auto answer = ready.get_future();
        r.deferred->on_ready([&ready](http::Response a) { ready.set_value(std::move(a)); });
        return answer.get();
    }

    // The one JSON-RPC answer carried by the event stream.
    static json event_data(const http::Response& r) {
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/event-stream");
        const std::string head = "event: message\ndata: ";
        EXPECT_EQ(r.body.rfind(head, 0), 0u) << r.body;
        EXPECT_TRUE(r.body.ends_with("\n\n")) << r.body;
        EXPECT_EQ(r.body.find("\nid:"), std::string::npos);
        return json::parse(r.body.substr(head.size()));
    }

    json rpc(const std::string& method, const json& params, const std::string& token) {
        const json msg = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}};
        const auto answer = event_data(send("POST", msg.dump(), "Bearer " + token));
        EXPECT_EQ(answer["id"], 7);
        return answer;
    }

    // The result of a tools/call that answered a tool result.
    json call(const std::string& tool, const json& args, const std::string& token) {
        const auto answer = rpc("tools/call", {{"name", tool}, {"arguments", args}}, token);
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
        return answer.value("result", json::object());
    }

    // The {"error": ...} text of a failed tool result.
    std::string tool_error(const std::string& tool, const json& args, const std::string& token) {
        const auto r = call(tool, args, token);
        EXPECT_EQ(r["isError"], true) << r.dump();
        EXPECT_EQ(json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);
        return r["structuredContent"].value("error", std::string());
    }

    // An enrolled, active Vesko seen just now; its id.
    std::string add_active_agent(const std::string& name) {
        return state_->pool->autocommit([&](pqxx::nontransaction& tx) {
            return tx
                .exec_params(
                    "INSERT INTO agents (id, name, enrolled_at, last_seen, status, cert_cn) VALUES "
                    "(gen_random_uuid(), $1, canonical_now(), canonical_now(), 'active', $1) "
                    "RETURNING id::text",
                    name)[0][0]
                .as<std::string>();
        });
    }

    std::int64_t count(const std::string& sql) {
        return state_->pool->autocommit(
            [&](pqxx::nontransaction& tx) { return tx.exec(sql)[0][0].as<std::int64_t>(); });
    }

    std::unique_ptr<testsupport::TestDatabase> db_;
    AppStatePtr state_;
    http::Router router_;
};

}  // namespace mcptest
