// The README's list of subcommands is the one `korvane-ostrel --help` prints.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "runtime/cli.hpp"
#include "support/spawn.hpp"

namespace {

// Runs the real binary and takes the first word of each indented line under the "Subcommands:"
// heading. The first line without two leading spaces ends the list.
std::set<std::string> help_subcommands() {
    const auto help = testsupport::run_captured({KORVANE_OSTREL_BIN, "--help"});
    EXPECT_EQ(help.code, 0) << help.out;
    std::set<std::string> out;
    // If the heading is missing, find returns npos, and substr would throw on it. Clamped to the
    // size, it gives an empty text and so an empty set.
    std::istringstream in(
        help.out.substr(std::min(help.out.find("Subcommands:"), help.out.size())));
    std::string line;
    // Skips the heading line itself, which is not indented and would end the loop at once.
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind("  ", 0) == 0) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        out.insert(name);
    }
    return out;
}

// The backticked names of the README's "Subcommands: …;" sentence.
std::set<std::string> readme_subcommands() {
    std::ifstream in(std::filesystem::path(KORVANE_SOURCE_DIR) / "README.md");
    std::stringstream s;
    s << in.rdbuf();
    const auto doc = s.str();
    const auto from = doc.find("Subcommands: ");
    const auto to = doc.find("`korvane-ostrel --help` lists", from);
    // EXPECT_NE records a failure but does not return, so the check below still has to keep npos
    // away from substr.
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    std::set<std::string> out;
    if (from == std::string::npos || to == std::string::npos) return out;
    std::string text = doc.substr(from, to - from);
    // Names in parentheses (a variable, a description) are not subcommands.
    std::string bare;
    int depth = 0;
    for (char c : text) {
        // Raising the depth before the copy and lowering it after drops both brackets with their
        // content: "`a` (`b`) `c`" keeps only `a` and `c`.
        if (c == '(') ++depth;
        if (depth == 0) bare += c;
        if (c == ')' && depth > 0) --depth;
    }
    // Allows one upper-case argument after the name, so `name ARG` matches, and only the first
    // group, the name, is stored.
    const std::regex name("`([a-z][a-z-]*)( [A-Z]+)?`");
    for (std::sregex_iterator it(bare.begin(), bare.end(), name), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

TEST(ReadmeSubcommands, TheReadmeListsWhatHelpPrintsAndNoMore) {
    const auto help = help_subcommands();
    // Guards the comparison below: two empty sets would be equal and prove nothing.
    ASSERT_GE(help.size(), 10u);
    EXPECT_EQ(readme_subcommands(), help);
}

}  // namespace
