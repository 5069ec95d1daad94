// The mutation gate: two closed verb tables and one refusal per posture.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dto/manage_action.hpp"

#include "mcp/gate.hpp"

namespace {

using crypto::installation::McpMutations;
using mcp::gate::manage_verb_allowed;
using mcp::gate::refusal;
using mcp::gate::vesko_verb_allowed;

constexpr const char* kNoneTail =
    "' is a mutation and this Ostrel has mcp.mutations = \"none\" (the default). Set it to "
    "\"safe\" or \"all\" in installation.toml to allow it.";
constexpr const char* kSafeTail =
    "' is not admitted by mcp.mutations = \"safe\", which allows only non-issuing, "
    "non-destructive verbs. Set \"all\" in installation.toml to allow it.";
constexpr const char* kAllTail =
    "' is not a verb this Ostrel's MCP can run. Unknown verbs are refused at every setting "
    "rather than assumed safe.";

struct VerbCase {
    const char* verb;
    bool manage_safe, manage_all, vesko_safe, vesko_all;
};

TEST(MutationGate, AdmitsExactlyTheListedVerbsPerPosture) {
    const VerbCase cases[] = {
        {"renew", false, true, false, false},
        {"emergency_renew", false, true, false, false},
        {"probe_now", true, true, false, false},
        {"scan_now", true, true, true, true},
        {"delete", false, true, false, true},
        {"rename_vesko", false, true, false, false},
        {"rename", false, false, true, true},
        {"set_scan_interval", false, false, false, true},
        {"declare_serving", false, false, false, true},
        {"retract_serving", false, false, false, true},
        {"remove_from_certificate", false, true, false, false},
        {"Renew", false, false, false, false},
        {"scan_now ", false, false, false, false},
        {"", false, false, false, false},
        {"format_disk", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        EXPECT_FALSE(manage_verb_allowed(McpMutations::none, c.verb));
        EXPECT_FALSE(vesko_verb_allowed(McpMutations::none, c.verb));
        EXPECT_EQ(manage_verb_allowed(McpMutations::safe, c.verb), c.manage_safe);
        EXPECT_EQ(manage_verb_allowed(McpMutations::all, c.verb), c.manage_all);
        EXPECT_EQ(vesko_verb_allowed(McpMutations::safe, c.verb), c.vesko_safe);
        EXPECT_EQ(vesko_verb_allowed(McpMutations::all, c.verb), c.vesko_all);
    }
}

template <std::size_t... I>
std::vector<std::string> manage_action_tags(std::index_sequence<I...>) {
    return {std::string(api::ui::dto::tag(api::ui::dto::ManageAction(std::in_place_index<I>)))...};
}

TEST(MutationGate, EveryManageActionTagRunsUnderAll) {
    const auto tags = manage_action_tags(
        std::make_index_sequence<std::variant_size_v<api::ui::dto::ManageAction>>());
    ASSERT_EQ(tags.size(), 26u);
    for (const auto& verb : tags) EXPECT_TRUE(manage_verb_allowed(McpMutations::all, verb)) << verb;
}

TEST(MutationGate, RefusalDependsOnThePostureOnly) {
    EXPECT_EQ(refusal(McpMutations::none, "scan_now"), std::string("'scan_now") + kNoneTail);
    EXPECT_EQ(refusal(McpMutations::safe, "renew"), std::string("'renew") + kSafeTail);
    // A verb neither table knows still gets the posture's own tail.
    EXPECT_EQ(refusal(McpMutations::safe, "bogus"), std::string("'bogus") + kSafeTail);
    EXPECT_EQ(refusal(McpMutations::all, "Renew "), std::string("'Renew ") + kAllTail);
    EXPECT_EQ(refusal(McpMutations::all, "").substr(0, 2), "''");
}

}  // namespace
