# Writes the embedded documentation pages (src/mcp/docs/<slug>.md) as one
# C++ file: mcp::docs::embedded::source_of(slug).
string(REPLACE "|" ";" PAGES "${PAGES}")
set(body "")
foreach(p ${PAGES})
  file(RELATIVE_PATH rel ${ROOT} ${p})
  string(REGEX REPLACE "\\.md$" "" slug "${rel}")
  file(READ ${p} content)
  string(APPEND body "    if (slug == \"${slug}\") return R\"KORVANE_DOC(${content})KORVANE_DOC\";\n")
endforeach()
file(WRITE ${OUT} "// generated: the embedded documentation pages\n#include <string_view>\nnamespace mcp::docs::embedded {\nstd::string_view source_of(std::string_view slug);\nstd::string_view source_of(std::string_view slug) {\n${body}    return {};\n}\n}  // namespace mcp::docs::embedded\n")
