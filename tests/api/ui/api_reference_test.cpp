// docs/api.md against the program: its route table is the one the routers
// and the capability rules build, every action kind of the Manage and
// Settings routes is documented with a body the route's reader takes, and
// each action route's table of kinds and members is the one its reader has.
#include <gmock/gmock.h>

#include <fstream>
#include <set>
#include <sstream>

#include "api/ui/access_dto.hpp"
#include "api/ui/authorization.hpp"
#include "api/ui/internal_ca_dto.hpp"
#include "app/routers.hpp"
#include "auth/capabilities.hpp"
#include "core/json/read.hpp"
#include "dto/manage_action.hpp"
#include "dto/requests.hpp"
#include "mcp/mod.hpp"

namespace {

namespace az = api::ui::authorization;
namespace fs = std::filesystem;

const fs::path kDoc = fs::path(KORVANE_SOURCE_DIR) / "docs" / "api.md";

std::string read_doc() {
    std::ifstream in(kDoc);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text between "<!-- NAME:begin -->" and "<!-- NAME:end -->".
std::string section(const std::string& doc, const std::string& name) {
    const auto begin = "<!-- " + name + ":begin -->\n";
    const auto b = doc.find(begin);
    const auto e = doc.find("<!-- " + name + ":end -->");
    if (b == std::string::npos || e == std::string::npos || e < b) return "";
    return doc.substr(b + begin.size(), e - b - begin.size());
}

std::string needs(const std::optional<az::RouteRule>& rule) {
    if (!rule) return "no rule";
    if (rule->any_of.empty()) return "nothing";
    std::string out = "signed in, ";
    for (std::size_t i = 0; i < rule->any_of.size(); ++i) {
        if (i) out += " or ";
        out += "`" + std::string(auth::capability_name(rule->any_of[i])) + "`";
    }
    return out;
}

// The table as the program has it: every route of the UI listener under
// /api, /mcp when enabled, and the routes of the Vesko REST and
// enrollment listeners.
std::string route_table() {
    auto state = std::make_shared<AppState>();
    std::string out = "| Listener | Method | Path | Needs |\n|---|---|---|---|\n";
    for (const auto& [method, path] : build_ui_router(state).route_list()) {
        if (!path.starts_with("/api/")) continue;
        const bool ui = path.starts_with("/api/ui/");
        const auto rule =
            ui ? az::ui_rule_for(method, path.substr(7)) : az::api_rule_for(method, path.substr(4));
        out += "| UI | " + method + " | `" + path + "` | " + needs(rule) + " |\n";
    }
    crypto::installation::McpInstallation on;
    on.enabled = true;
    // Every method and path under /mcp reaches the token check.
    if (mcp::routes(state, on)) out += "| UI | any | `/mcp` | an MCP bearer token |\n";
    for (const auto& [method, path] : build_vesko_rest_router(state).route_list())
        out += "| Vesko REST | " + method + " | `" + path + "` | nothing |\n";
    for (const auto& [method, path] : build_enroll_router(state).route_list())
        out += "| enrollment | " + method + " | `" + path + "` | " +
               (path == "/enroll" ? "an enrollment token in the body" : "nothing") + " |\n";
    return out;
}

TEST(ApiReference, TheRouteTableIsTheProgramsOwn) {
    const auto doc = read_doc();
    ASSERT_FALSE(doc.empty()) << kDoc;
    const auto want = route_table();
    EXPECT_EQ(section(doc, "routes"), want)
        << "docs/api.md drifted from the routers; the table between the routes markers should "
           "read:\n"
        << want;
}

// Every route docs/ARCHITECTURE.md names (a backticked text starting with
// "/") is one of the table's.
TEST(ApiReference, TheRoutesTheArchitectureNamesAreServed) {
    std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "docs" / "ARCHITECTURE.md");
    std::stringstream s;
    s << in.rdbuf();
    const auto doc = s.str();
    ASSERT_FALSE(doc.empty());
    const auto table = route_table();
    std::set<std::string> named;
    for (auto at = doc.find("`/"); at != std::string::npos; at = doc.find("`/", at + 1)) {
        const auto end = doc.find('`', at + 1);
        if (end == std::string::npos) break;
        named.insert(doc.substr(at, end - at + 1));
    }
    ASSERT_FALSE(named.empty());
    for (const auto& path : named)
        EXPECT_NE(table.find(path), std::string::npos)
            << "docs/ARCHITECTURE.md names " << path << ", which no listener serves";
}

// Each line of the section that starts with {"action" is one body.
std::vector<std::string> bodies(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("{\"action\"");
        if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}

template <class Action>
void every_kind_has_a_body(const std::string& name, const std::vector<std::string>& kinds) {
    const auto listed = bodies(section(read_doc(), name));
    std::set<std::string> seen;
    for (const auto& body : listed) {
        try {
            json::parse<Action>(body);
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": the route refuses the documented body " << body << ": "
                          << e.what();
        }
        const auto kind = nlohmann::json::parse(body, nullptr, false);
        if (kind.is_object() && kind.contains("action")) seen.insert(kind["action"]);
    }
    for (const auto& k : kinds) EXPECT_TRUE(seen.count(k)) << name << ": no body for " << k;
    EXPECT_EQ(seen.size(), kinds.size()) << name << ": a documented kind the reader lacks";
}

// The kinds a reader knows, as its refusal of an unknown one lists them.
template <class Action>
std::vector<std::string> kinds() {
    std::string text;
    try {
        json::parse<Action>(R"({"action":"no such kind"})");
    } catch (const json::ReadError& e) {
        text = e.message();
    }
    std::vector<std::string> out;
    const auto from = text.find("expected one of ");
    for (auto at = text.find('`', from); from != std::string::npos && at != std::string::npos;) {
        const auto end = text.find('`', at + 1);
        out.push_back(text.substr(at + 1, end - at - 1));
        at = text.find('`', end + 1);
    }
    return out;
}

TEST(ApiReference, EveryActionKindHasABodyTheRouteTakes) {
    using api::ui::dto::ManageAction;
    using api::ui::dto::SettingsAction;
    ASSERT_GT(kinds<ManageAction>().size(), 20u);
    ASSERT_EQ(kinds<SettingsAction>().size(), 30u);
    every_kind_has_a_body<ManageAction>("manage-actions", kinds<ManageAction>());
    every_kind_has_a_body<SettingsAction>("settings-actions", kinds<SettingsAction>());
}

// The type the reader wants for `member` of `kind`, as its refusal of a
// value no member takes (a fraction) names it.
template <class Action>
std::string member_type(const std::string& tag, const std::string& kind,
                        const std::string& member) {
    std::string text;
    try {
        json::parse<Action>(nlohmann::json{{tag, kind}, {member, -0.5}}.dump());
    } catch (const json::ReadError& e) {
        text = e.message();
    }
    const auto at = text.find(", expected ");
    if (text.rfind("invalid type", 0) != 0 || at == std::string::npos) return "any";
    const auto want = text.substr(at + 11);
    if (want == "a string") return "text";
    if (want == "a boolean") return "boolean";
    if (want == "a sequence") return "list";
    if (want.size() >= 2 && (want[0] == 'u' || want[0] == 'i') &&
        want.find_first_not_of("0123456789", 1) == std::string::npos)
        return "integer";
    if (want == "f64" || want == "f32") return "number";
    if (want.rfind("struct ", 0) == 0 || want == "a map" ||
        want.rfind("internally tagged enum ", 0) == 0)
        return "object";
    return want;
}

// Every kind of an action route with the members its reader takes, as the
// reader describes them: what the document's table must say.
template <class Action>
std::string members_table() {
    using Presence = json::detail::FieldCore::Presence;
    const auto& tagged = json_description(json::tag<Action>{}).core();
    std::string out = "| `" + tagged.tag + "` | Members |\n|---|---|\n";
    for (const auto& alt : tagged.alternatives) {
        std::string members;
        for (const auto& [name, presence] : alt.members) {
            if (!members.empty()) members += ", ";
            members += "`" + name + "` (" + member_type<Action>(tagged.tag, alt.value, name) +
                       (presence == Presence::required ? "" : ", optional") + ")";
        }
        out += "| `" + alt.value + "` | " + (members.empty() ? "none" : members) + " |\n";
    }
    return out;
}

TEST(ApiReference, EveryActionRoutesKindsAndMembersAreTheReadersOwn) {
    const auto doc = read_doc();
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"manage-members", members_table<api::ui::dto::ManageAction>()},
        {"settings-members", members_table<api::ui::dto::SettingsAction>()},
        {"vesko-actions", members_table<api::ui::dto::VeskoAction>()},
        {"internal-ca-actions", members_table<api::ui::dto::InternalCaAction>()},
        {"access-actions", members_table<api::ui::dto::AccessAction>()},
        {"policy-actions", members_table<api::ui::dto::PolicyAction>()},
    };
    for (const auto& [name, want] : tables)
        EXPECT_EQ(section(doc, name), want)
            << "docs/api.md drifted from the reader; the table between the " << name
            << " markers should read:\n"
            << want;
}

}  // namespace
