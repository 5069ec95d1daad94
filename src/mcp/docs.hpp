#pragma once
// The operator documentation pages compiled into the program, so an
// assistant can read the system's rules over MCP even where the public
// documentation site is out of reach.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp::docs {

// The published documentation: a page lives at base + "/" + slug + "/".
inline constexpr std::string_view kBaseUrl = "https://docs.korvane.dev";
inline constexpr std::string_view kSiteHost = "docs.korvane.dev";
std::string page_url(std::string_view slug);

struct Doc {
    std::string_view slug;
    std::string_view summary;
    std::string_view source;  // the Markdown as authored, comments included

    // The first "# " line's text, else the slug.
    std::string title() const;
    // The source without its leading HTML comment blocks.
    std::string markdown() const;
};

// The pages in their fixed order.
const Doc* begin();
const Doc* end();

// The page a requested slug names: blanks, ".md" endings and surrounding
// slashes are forgiven, letter case is not.
const Doc* find(std::string_view requested);
// The answer of list_docs.
nlohmann::json listing();
// The answer of read_doc for a found page.
nlohmann::json page(const Doc& doc);
// The refusal for a slug that names no page (quoted as requested).
std::string not_found(std::string_view requested);

}  // namespace mcp::docs
