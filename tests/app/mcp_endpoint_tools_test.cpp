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

}  // namespace
}  // namespace mcptest
