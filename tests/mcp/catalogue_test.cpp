// The tool catalogue per posture and the schema shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/catalogue.hpp"

namespace {

using crypto::installation::McpInstallation;
using crypto::installation::McpMutations;

// Keeps the order in which tools_for lists the tools, so comparing the result checks the order as
// well as the names.
std::vector<std::string> names(const McpInstallation& posture) {
    std::vector<std::string> out;
    for (const auto& t : mcp::tools_for(posture)) out.push_back(t.name);
    return out;
}

// The read tools are offered in every posture. safe and all list the same action tools, so the
// listing does not tell those two apart, and enrolment adds its tool at the end whatever the
// mutations are.
TEST(ToolCatalogue, ToolsDependOnMutationsAndEnrolmentOnly) {
    const std::vector<std::string> reads = {"list_veskos",  "get_vesko", "get_estate",
                                            "get_endpoint", "list_docs", "read_doc"};
    // Works on a copy of reads, so the rows do not add to each other.
    auto with = [&](std::vector<std::string> extra) {
        auto v = reads;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    struct Case {
        McpMutations mutations;
        bool enroll;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {McpMutations::none, false, reads},
        {McpMutations::safe, false, with({"manage_action", "vesko_action"})},
        {McpMutations::all, false, with({"manage_action", "vesko_action"})},
        {McpMutations::none, true, with({"enroll_vesko"})},
        {McpMutations::all, true, with({"manage_action", "vesko_action", "enroll_vesko"})},
    };
    for (const auto& c : cases) {
        // A fresh posture for each row, so nothing carries over from the row before.
        McpInstallation posture;
        posture.mutations = c.mutations;
        posture.enroll_veskos = c.enroll;
        // `enabled` decides elsewhere whether the endpoint exists.
        posture.enabled = !c.enroll;
        EXPECT_EQ(names(posture), c.expected);
    }
}

// Uses the widest posture, so that every tool's schema is checked and the fixed indexes below
// hold.
TEST(ToolCatalogue, SchemasAlwaysCarryRequiredAndSortedMembers) {
    McpInstallation posture;
    posture.mutations = McpMutations::all;
    posture.enroll_veskos = true;
    const auto tools = mcp::tools_for(posture);
    for (const auto& t : tools) {
        SCOPED_TRACE(t.name);
        const auto& s = *t.input_schema;
        // Exactly type, properties and required: a further top-level member fails here, before the
        // members are looked at.
        ASSERT_EQ(s.size(), 3u);
        EXPECT_EQ(s["type"], "object");
        EXPECT_TRUE(s["properties"].is_object());
        EXPECT_TRUE(s["required"].is_array());
        // The 16 characters run up to the opening quote of the description's value. description
        // comes first because nlohmann::json writes object keys in sorted order.
        EXPECT_EQ(t.to_json().dump().substr(0, 16), "{\"description\":\"");
        EXPECT_FALSE(t.title.empty());
    }
    // A tool without arguments still sends an empty properties object and an empty required array;
    // neither is left out.
    EXPECT_EQ(tools[0].input_schema->dump(), R"({"properties":{},"required":[],"type":"object"})");
    // Index 2 is get_estate. Its q filter is optional, so it appears under properties but not
    // under required.
    EXPECT_EQ((*tools[2].input_schema)["required"], nlohmann::json::array());
    EXPECT_EQ((*tools[2].input_schema)["properties"]["q"],
              (nlohmann::json{{"description", "Optional hostname substring filter."},
                              {"type", "string"}}));
    // Enrolment comes last in the listing, so back() finds it.
    const auto& enroll = tools.back();
    // An array comparison, so the order of the three names counts as well.
    EXPECT_EQ((*enroll.input_schema)["required"], (nlohmann::json{"name", "cert_dirs", "targets"}));
    EXPECT_EQ((*enroll.input_schema)["properties"]["targets"]["items"],
              (nlohmann::json{{"type", "string"}}));
    // Six read tools take indexes 0 to 5 and manage_action takes 6. The name is checked next, so a
    // shifted catalogue is noticed here.
    const auto& vesko_action = tools[7];
    EXPECT_EQ(vesko_action.name, "vesko_action");
    EXPECT_EQ((*vesko_action.input_schema)["properties"]["action"]["description"],
              "A VeskoAction value, e.g. {\"action\":\"scan_now\"} or "
              "{\"action\":\"declare_serving\",\"hostname\":\"web.example.com\",\"port\":443}.");
    EXPECT_NE(tools[4].description.find("URL on docs.korvane.dev. These pages ARE"),
              std::string::npos);
}

}  // namespace
