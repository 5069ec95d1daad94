// Replaying an offered endpoint action: only an exact copy of a mutate
// offer reaches the fleet action dispatcher, and its refusals keep their
// refused flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "mcp/tools_manage.hpp"

namespace mcptest {
namespace {

namespace dto = api::ui::dto;
using McpReplay = McpFixture;

const mcp::auth::McpIdentity kAct{"0b6c1f7e-3d5a-4c1e-9f2a-1b2c3d4e5f60", "act", "t", false,
                                  std::nullopt};

std::vector<dto::MutationOffer> offers() {
    return {
        dto::mutation_offer::Form{},
        dto::mutation_offer::Mutate{dto::manage_action::Autopilot{true}, "Autopilot on", {}, {}},
        dto::mutation_offer::Mutate{dto::manage_action::ScanNow{}, "Scan now", {}, {}}};
}

std::string not_offered(const std::string& fleet_id) {
    return "that action is not among the actions this Ostrel is currently offering for " +
           fleet_id +
           ". Call get_endpoint and replay an entry from `available_mutations` verbatim - actions "
           "are never composed, only replayed, so that a hostname or certificate name read "
           "elsewhere can never become a verb.";
}

TEST_F(McpReplay, OnlyAVerbatimMutateOfferIsReplayed) {
    for (const char* requested :
         {R"({"action":"probe_now"})", R"({"action":"scan_now","extra":1})",
          R"({"action":"autopilot","enabled":1})", R"({"action":"autopilot","enabled":false})",
          "null", R"({"form":"adopt"})"}) {
        const auto r = mcp::tools_manage::replay_offered(*state_, kAct, "f-1",
                                                         json::parse(requested), offers());
        EXPECT_EQ(r["isError"], true) << requested;
        EXPECT_EQ(r["structuredContent"], (json{{"error", not_offered("f-1")}})) << requested;
    }
}

TEST_F(McpReplay, ARefusalOfTheDispatcherKeepsItsFlag) {
    // Offered (keys in another order), then refused live: the endpoint is gone.
    const auto r = mcp::tools_manage::replay_offered(
        *state_, kAct, "no-such-endpoint", json::parse(R"({"enabled":true,"action":"autopilot"})"),
        offers());
    EXPECT_EQ(r["isError"], true) << r.dump();
    const auto& v = r["structuredContent"];
    ASSERT_TRUE(v.contains("refused")) << v.dump();
    EXPECT_EQ(v.size(), 3u);
    EXPECT_FALSE(v["error"].get<std::string>().empty());
    EXPECT_EQ(v["note"],
              v["refused"] == true
                  ? "A decision, not a race: the same request refuses again. Read the "
                    "message and how-to/recover-from-refusals (read_doc) for the way out."
                  : "The offer went stale between the read and the run. Re-read "
                    "get_endpoint and replay a current offer.");
}

}  // namespace
}  // namespace mcptest
