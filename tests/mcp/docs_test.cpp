// The embedded documentation: table, titles, served text, lookup, answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/docs.hpp"

namespace {

// The listing is compared by position, so adding, removing or moving a page means changing this
// table too.
TEST(EmbeddedDocs, ListingHoldsTheThirteenPagesInOrderWithTheirTitles) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"concepts/certificate-files", "Certificate files: naming, discovery and takeover"},
        {"concepts/endpoints-proof-management", "Endpoints, proof, and management"},
        {"concepts/renewal-lanes", "Renewal lanes"},
        {"concepts/key-reuse", "Key reuse and pinning"},
        {"concepts/replicated-certificates", "Replicated certificates"},
        {"ostrel/manage-page", "Ostrel — the Manage page"},
        {"ostrel/renewal-profiles", "Ostrel — renewal profiles"},
        {"ostrel/mcp", "The MCP server"},
        {"vesko/install", "Vesko — install procedure"},
        {"vesko/security", "Vesko — security"},
        {"how-to/dns-01-route53", "Set up automatic DNS-01 (AWS Route 53)"},
        {"how-to/one-certificate-on-two-servers", "One certificate on two servers"},
        {"how-to/recover-from-refusals", "Recover from refusals"},
    };
    const auto listing = mcp::docs::listing();
    // Stops on a wrong count, so the loop does not index past the end of the listing.
    ASSERT_EQ(listing["docs"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& d = listing["docs"][i];
        EXPECT_EQ(d["slug"], expected[i].first);
        EXPECT_EQ(d["title"], expected[i].second);
        // The public address is built from the slug and ends in a slash.
        EXPECT_EQ(d["url"], "https://docs.korvane.dev/" + expected[i].first + "/");
        EXPECT_FALSE(d["summary"].get<std::string>().empty());
    }
    // The 38 characters are exactly the length of the expected opening; the rest of the note may
    // change freely.
    EXPECT_EQ(listing["note"].get<std::string>().substr(0, 38),
              "Read concepts/certificate-files before");
    // The answer's members in sorted order on the wire.
    EXPECT_EQ(listing["docs"][0].dump().substr(0, 9), "{\"slug\":\"");
}

// Walks the page table itself and not the JSON listing, so the served text of each page is
// covered.
TEST(EmbeddedDocs, EveryServedPageStartsWithItsHeading) {
    for (const auto* d = mcp::docs::begin(); d != mcp::docs::end(); ++d) {
        SCOPED_TRACE(std::string(d->slug));
        // rfind with position 0 can match only at the very start, which makes this a test for a
        // prefix. It also ties title() to markdown(): the title has to be the text of the first
        // line's heading.
        EXPECT_EQ(d->markdown().rfind("# " + d->title(), 0), 0u);
    }
    // The page with an authoring comment loses it; the others are unchanged.
    const auto* mcp_page = mcp::docs::find("ostrel/mcp");
    ASSERT_NE(mcp_page, nullptr);
    // Checks that the raw source still opens with the comment. Without that, the next check would
    // pass even if markdown() removed nothing.
    EXPECT_EQ(std::string(mcp_page->source).rfind("<!--", 0), 0u);
    EXPECT_EQ(mcp_page->markdown().find("Authoring notes"), std::string::npos);
    const auto* files = mcp::docs::find("concepts/certificate-files");
    // A page without a leading comment is served byte for byte.
    EXPECT_EQ(files->markdown(), std::string(files->source));
}

// Leading comments are removed together with the blanks around them, and a heading inside one does
// not count as the title. An unclosed comment is served as it stands, and the heading after it is
// still found. A heading needs a space after the #; without one the slug serves as title. Trailing
// blanks and the carriage return are cut from the title but stay in the served text.
TEST(EmbeddedDocs, TitleAndServedTextRules) {
    struct Case {
        const char* source;
        const char* title;
        const char* served;
    };
    const Case cases[] = {
        {"<!-- # not this -->\n# Real title \r\nbody", "Real title", "# Real title \r\nbody"},
        {"  <!-- a -->  <!-- b -->\n# T", "T", "# T"},
        {"<!-- never closed\n# T", "T", "<!-- never closed\n# T"},
        {"no heading\n#not one", "the/slug", "no heading\n#not one"},
        {"   \n\t", "the/slug", ""},
    };
    for (const auto& c : cases) {
        const mcp::docs::Doc d{"the/slug", "s", c.source};
        EXPECT_EQ(d.title(), c.title) << c.source;
        EXPECT_EQ(d.markdown(), c.served) << c.source;
    }
}

TEST(EmbeddedDocs, LookupForgivesBlanksSlashesAndMdEndingsOnly) {
    // The second member is the slug that must be found, or nullptr where the lookup must fail.
    const std::pair<const char*, const char*> cases[] = {
        {"concepts/certificate-files", "concepts/certificate-files"},
        {" /concepts/certificate-files.md ", "concepts/certificate-files"},
        {"/vesko/install/", "vesko/install"},
        {"vesko/install.md.md", "vesko/install"},
        {"Vesko/Install", nullptr},
        {"vesko/install.md/", nullptr},
        {"", nullptr},
        {"vesko", nullptr},
    };
    for (const auto& [requested, slug] : cases) {
        const auto* d = mcp::docs::find(requested);
        if (!slug) {
            EXPECT_EQ(d, nullptr) << requested;
        } else {
            // Has to stop here on a miss, since the slug is read through the pointer next.
            ASSERT_NE(d, nullptr) << requested;
            EXPECT_EQ(d->slug, slug);
        }
    }
}

TEST(EmbeddedDocs, PageAnswerAndRefusal) {
    const auto page = mcp::docs::page(*mcp::docs::find("vesko/security"));
    EXPECT_EQ(page["slug"], "vesko/security");
    EXPECT_EQ(page["title"], "Vesko — security");
    EXPECT_EQ(page["url"], "https://docs.korvane.dev/vesko/security/");
    // The answer tells the reader how callouts are written, because the markdown is served raw and
    // not rendered.
    EXPECT_EQ(page["format"],
              "mkdocs Markdown: a line starting `!!! note|tip|warning|danger \"title\"` opens a "
              "callout whose body is the indented block below it.");
    // The refusal repeats the request untrimmed and with its quote escaped, although the lookup
    // ignores blanks. The caller so sees exactly what was asked for.
    EXPECT_EQ(mcp::docs::not_found(" a\"b "),
              "no embedded doc has the slug \" a\\\"b \". Call list_docs for the slugs this Ostrel "
              "carries (e.g. concepts/certificate-files); each entry also names its "
              "docs.korvane.dev URL.");
}

}  // namespace
