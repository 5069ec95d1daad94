// get_endpoint and manage_action on a stored endpoint: the drawer is read
// afresh for every call and only what it offers is replayed.
#include <gtest/gtest.h>

#include <string>

#include "db/inventory/servings.hpp"
#include "app/routers.hpp"
#include "mcp/fixture.hpp"

namespace mcptest {
namespace {

using McpEndpointTools = McpFixture;

TEST_F(McpEndpointTools, GetEndpointAndReplayOfItsOffers) {
    const auto act = mint("act");
    const auto agent = add_active_agent("box-1");
    db::servings::upsert_from_scan(*state_->pool, "web.example.com", 443, agent,
                                   "2026-01-01T00:00:00+00:00");
    const auto estate = call("get_estate", json::object(), act)["structuredContent"];
    ASSERT_EQ(estate["rows"].size(), 1u) << estate.dump();
    const std::string fleet_id = estate["rows"][0]["fleet_id"];

    const auto read = call("get_endpoint", {{"fleet_id", fleet_id}}, act);
    EXPECT_EQ(read["isError"], false) << read.dump();
    const auto& d = read["structuredContent"];
    EXPECT_EQ(d.size(), 44u) << d.dump();
    EXPECT_EQ(d["hostname"], "web.example.com");
    EXPECT_EQ(d["state_label"], estate["rows"][0]["state_label"]);
    EXPECT_EQ(d["read_failures"], json::array());
    EXPECT_EQ(tool_error("get_endpoint", {{"fleet_id", "nope"}}, act), "no fleet asset nope");

    // A verb the gate lets through but the drawer does not offer.
    mount(McpMutations::all, true);
    EXPECT_TRUE(tool_error("manage_action",
                           {{"fleet_id", fleet_id},
                            {"action", {{"action", "cancel_renewal"}, {"renewal_id", "x"}}}},
                           act)
                    .starts_with("that action is not among the actions this Ostrel is currently "
                                 "offering for " +
                                 fleet_id));
    EXPECT_EQ(tool_error("manage_action",
                         {{"fleet_id", "nope"}, {"action", {{"action", "scan_now"}}}}, act),
              "no fleet asset nope");

    // Every mutate offer of the drawer reaches the dispatcher: its answer is
    // the dispatcher's, never the not-offered refusal.
    bool replayed = false;
    for (const auto& offer : d["available_mutations"]) {
        if (offer["kind"] != "mutate") continue;
        const auto verb = offer["action"]["action"].get<std::string>();
        if (verb == "renew" || verb == "demote" || verb == "autopilot") continue;  // not run here
        SCOPED_TRACE(verb);
        const auto r =
            call("manage_action", {{"fleet_id", fleet_id}, {"action", offer["action"]}}, act);
        EXPECT_EQ(r["structuredContent"].value("error", "").find("is not among the actions"),
                  std::string::npos)
            << r.dump();
        replayed = true;
    }
    EXPECT_TRUE(replayed) << d["available_mutations"].dump();
}

// A token acts with the lesser of its scope and what its minter may do now,
// read at every call: an act token of a super_admin lowered to auditor still
// reads but runs no action, until the role is raised again; a role that
// grants nothing reads nothing either.
TEST_F(McpEndpointTools, ATokenActsWithNoMoreThanItsMinterMayNow) {
    mount(McpMutations::all, true);
    const auto user = state_->pool->autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "INSERT INTO users (id, username, password_hash, role) VALUES "
                "(gen_random_uuid()::text, 'ops', 'x', 'super_admin') RETURNING id")[0][0]
            .as<std::string>();
    });
    const auto act = db::mcp_tokens::mint_mcp_token(*state_->pool, "user:ops", "the tests", "ops",
                                                    "act", std::nullopt, user)
                         .token;
    const auto cli = mint("act", "cli");
    const auto agent = add_active_agent("box-1");
    db::servings::upsert_from_scan(*state_->pool, "web.example.com", 443, agent,
                                   "2026-01-01T00:00:00+00:00");
    const auto estate = call("get_estate", json::object(), act)["structuredContent"];
    ASSERT_EQ(estate["rows"].size(), 1u) << estate.dump();
    const std::string fleet_id = estate["rows"][0]["fleet_id"];
    const auto offers = call("get_endpoint", {{"fleet_id", fleet_id}},
                             act)["structuredContent"]["available_mutations"];
    json scan;
    for (const auto& offer : offers)
        if (offer["kind"] == "mutate" && offer["action"]["action"] == "scan_now")
            scan = offer["action"];
    ASSERT_FALSE(scan.is_null()) << offers.dump();

    const std::string lacks_fleet =
        "the account that minted this MCP token no longer holds manage_fleet, which running a "
        "Vesko action needs";
    struct Case {
        const char* role;
        bool reads, acts;
    };
    int renamed = 0;
    for (const auto& c : {Case{"super_admin", true, true}, Case{"auditor", true, false},
                          Case{"admin", true, true}, Case{"retired", false, false}}) {
        SCOPED_TRACE(c.role);
        state_->pool->autocommit([&](pqxx::nontransaction& tx) {
            tx.exec_params("UPDATE users SET role = $1 WHERE id = $2", std::string(c.role), user);
        });
        const auto read = call("list_veskos", json::object(), act);
        EXPECT_EQ(read["isError"], !c.reads) << read.dump();
        const auto vesko = call(
            "vesko_action",
            {{"vesko", agent},
             {"action", {{"action", "rename"}, {"name", "box-" + std::to_string(renamed + 2)}}}},
            act);
        EXPECT_EQ(vesko["isError"], !c.acts) << vesko.dump();
        if (c.acts) ++renamed;
        const auto manage = call("manage_action", {{"fleet_id", fleet_id}, {"action", scan}}, act);
        const auto error = manage["structuredContent"].value("error", "");
        if (c.acts) {
            EXPECT_NE(error, "You are not authorized to perform this action") << manage.dump();
        } else {
            EXPECT_EQ(manage["isError"], true) << manage.dump();
            EXPECT_TRUE(error == "You are not authorized to perform this action" ||
                        error.starts_with("the account that minted this MCP token"))
                << manage.dump();
        }
        if (c.reads && !c.acts) {
            EXPECT_EQ(vesko["structuredContent"]["error"], lacks_fleet);
        }
        // A token no account minted is bound by its scope alone.
        EXPECT_EQ(call("list_veskos", json::object(), cli)["isError"], false);
    }
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM agents WHERE name = 'box-" + std::to_string(renamed + 1) + "'"),
        1);
}

}  // namespace
}  // namespace mcptest
