// The README's agent tables (step 4) against the wire code: the commands and
// their payloads as the writer writes them, the results as the reader reads
// them, and the road's table naming only verbs and result shapes the two
// have.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "command/v1.hpp"
#include "core/json/read.hpp"
#include "vesko/v1.hpp"

namespace {

namespace fs = std::filesystem;
using Presence = json::detail::FieldCore::Presence;

// Reads the README from the source directory set at build time. A file that cannot be opened gives
// an empty string instead of an error, so callers have to check: one test asserts that the text is
// not empty, the other that enough rows were found.
std::string readme() {
    std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "README.md");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines between "<!-- NAME:begin -->" and "<!-- NAME:end -->".
std::string section(const std::string& doc, const std::string& name) {
    // The begin marker takes its newline with it, and the end marker its three spaces of
    // indentation. What lies between is therefore whole lines, ending with the newline of the last
    // row, just as the table builders produce them.
    const auto begin = "<!-- " + name + ":begin -->\n";
    const auto b = doc.find(begin);
    const auto e = doc.find("   <!-- " + name + ":end -->");
    // Missing or reversed markers give an empty string, which cannot equal a built table because
    // those have at least their two head lines.
    if (b == std::string::npos || e == std::string::npos || e < b) return "";
    return doc.substr(b + begin.size(), e - b - begin.size());
}

// Indented as the README's step 4 is.
constexpr const char* kIndent = "   ";

// Builds the expected table from the writer's own member list, in the order of that list, so the
// README must match in row order as well as in content.
std::string commands_table() {
    std::string out =
        std::string(kIndent) + "| command | payload members |\n" + kIndent + "|---|---|\n";
    for (const auto& [verb, members] : wire::command::v1::payload_members()) {
        std::string list;
        for (const auto& m : members) {
            if (!list.empty()) list += ", ";
            // Gives, for example, cert_pem in backquotes followed by (text, optional), or key_path
            // followed by (text).
            list += "`" + m.name + "` (" + m.type + (m.optional ? ", optional" : "") + ")";
        }
        out +=
            std::string(kIndent) + "| `" + verb + "` | " + (list.empty() ? "none" : list) + " |\n";
    }
    return out;
}

using ResultMembers = std::map<std::string, std::vector<std::pair<std::string, Presence>>>;
// Looks up a result's members by its tag value. The map sorts its keys, so results_table walks the
// description itself to keep the declared order.
ResultMembers result_members() {
    ResultMembers out;
    for (const auto& alt : wire::vesko::v1::command_result_description().core().alternatives)
        out[alt.value] = alt.members;
    return out;
}

std::string results_table() {
    const auto& core = wire::vesko::v1::command_result_description().core();
    std::string out =
        std::string(kIndent) + "| `" + core.tag + "` | members |\n" + kIndent + "|---|---|\n";
    for (const auto& alt : core.alternatives) {
        std::string list;
        for (const auto& [name, presence] : alt.members) {
            if (!list.empty()) list += ", ";
            // Any presence other than required is shown as optional.
            list += "`" + name + "`" + (presence == Presence::required ? "" : " (optional)");
        }
        out += std::string(kIndent) + "| `" + alt.value + "` | " + (list.empty() ? "none" : list) +
               " |\n";
    }
    return out;
}

// The comparison is byte for byte, spacing included. On a mismatch the message prints the full
// expected table, ready to go between the markers.
TEST(ReadmeAgentTable, CommandsAndResultsAreTheWireCodesOwn) {
    const auto doc = readme();
    ASSERT_FALSE(doc.empty());
    for (const auto& [name, want] : {std::pair{std::string("agent-commands"), commands_table()},
                                     std::pair{std::string("agent-results"), results_table()}})
        EXPECT_EQ(section(doc, name), want)
            << "README.md drifted from the wire code; the table between the " << name
            << " markers should read:\n"
            << want;
}

// The road's table: "| `verb`, `verb` | when | answer |" rows after its head.
std::vector<std::string> road_rows(const std::string& doc) {
    // The search finds the head whatever its indentation, but its wording has to match exactly.
    const auto head = doc.find("| command | when | what the agent answers |");
    std::vector<std::string> rows;
    if (head == std::string::npos) return rows;
    std::istringstream in(doc.substr(head));
    std::string line;
    // These two reads drop the head and the separator line under it. Rows then run up to the first
    // line without a bar.
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line) && line.find('|') != std::string::npos) rows.push_back(line);
    return rows;
}

// Checks the hand-written table in both directions: verbs and result shapes it names must exist in
// the wire code, and a fixed set of verbs must appear in it.
TEST(ReadmeAgentTable, TheRoadsCommandsAndAnswersAreOnesTheWireHas) {
    const auto doc = readme();
    const auto rows = road_rows(doc);
    // Without this, a missing table would give no rows and the loop below would check nothing.
    ASSERT_GE(rows.size(), 6u);
    std::set<std::string> verbs;
    for (const auto& v : wire::command::v1::payload_members()) verbs.insert(v.verb);
    const auto results = result_members();
    std::set<std::string> named;
    const std::regex code("`([^`]*)`");
    // Matches quoted lowercase words, keys and values alike. From {"type":"t","m":1} it takes
    // type, t and m, which is why the type's value is expected in second place.
    const std::regex quoted("\"([a-z0-9_]+)\"");
    for (const auto& row : rows) {
        // Position of the second bar, which closes the first cell. Verbs are taken from that cell
        // alone, since the later ones also have text in backquotes.
        const auto cells_at = row.find('|', row.find('|') + 1);
        const auto first = row.substr(0, cells_at);
        for (std::sregex_iterator it(first.begin(), first.end(), code), end; it != end; ++it) {
            EXPECT_TRUE(verbs.count((*it)[1])) << "no command " << (*it)[1] << ": " << row;
            named.insert((*it)[1]);
        }
        // Each result shape names its type and the members the reader needs.
        for (std::sregex_iterator it(row.begin(), row.end(), code), end; it != end; ++it) {
            const std::string span = (*it)[1];
            // Leaves out spans that are not objects, and those with a "result" key, which wrap a
            // result instead of being one.
            if (span.find("\"result\"") != std::string::npos || span.rfind("{", 0) != 0) continue;
            std::vector<std::string> names;
            for (std::sregex_iterator q(span.begin(), span.end(), quoted), qe; q != qe; ++q)
                names.push_back((*q)[1]);
            // A result shape must open with its type. Objects that carry csr_der_base64 or command
            // are other messages and pass without one; anything else is reported, and the loop
            // goes on.
            if (names.size() < 2 || names[0] != "type") {
                if (std::find(names.begin(), names.end(), "csr_der_base64") == names.end() &&
                    std::find(names.begin(), names.end(), "command") == names.end())
                    ADD_FAILURE() << "a result without its \"type\": " << span << " in " << row;
                continue;
            }
            const auto found = results.find(names[1]);
            // Fatal because the iterator is dereferenced below.
            ASSERT_NE(found, results.end()) << "no result type " << names[1] << ": " << row;
            // Starts at the third name, after type and its value. Known members are struck off in
            // the loop, so whatever remains is unknown to the reader. With a required and b
            // optional, listing a and c leaves c and fails, while listing just a passes.
            std::set<std::string> listed(names.begin() + 2, names.end());
            for (const auto& [member, presence] : found->second) {
                if (presence == Presence::required) {
                    EXPECT_TRUE(listed.count(member)) << span << " lacks " << member;
                }
                listed.erase(member);
            }
            EXPECT_TRUE(listed.empty()) << span << " names members the reader refuses";
        }
    }
    // What an agent on the road is sent, abandon_renewal included.
    for (const char* verb : {"renewal_preflight", "internal_ca", "scan_target", "revoke_cert",
                             "abandon_renewal", "set_scan_interval"})
        EXPECT_TRUE(named.count(verb)) << verb;
}

TEST(ReadmeAgentTable, ThePayloadListFollowsTheWriter) {
    // The writer's optional members are listed whether set or not.
    const auto all = wire::command::v1::payload_members();
    // The same number as the payload variants listed in the command tests; a new command changes
    // both.
    ASSERT_EQ(all.size(), 15u);
    const auto revoke =
        std::find_if(all.begin(), all.end(), [](const auto& v) { return v.verb == "revoke_cert"; });
    ASSERT_NE(revoke, all.end());
    std::vector<std::string> seen;
    for (const auto& m : revoke->members)
        seen.push_back(m.name + ":" + m.type + (m.optional ? "?" : ""));
    // A question mark stands for optional. The order is that of the published message, starting
    // with cert_serial, not the name order of the stored text.
    EXPECT_EQ(seen, (std::vector<std::string>{"cert_serial:text", "cert_pem:text?",
                                              "cert_file_path:text?", "key_path:text",
                                              "issuer_type:text", "staging:boolean",
                                              "destroy_key:boolean", "revocation_reason:text?"}));
}

}  // namespace
