# The baseline schema is kept as ordered fragments (one per table family)
# under src/db/migrations/001_baseline/ and embedded as one migration,
# "001_baseline.sql", whose checksum the ledger records. The baseline is
# frozen as installations applied it; every later change is a file of its
# own, src/db/migrations/NNN_topic.sql, embedded under its file name and
# applied in name order after it.
function(ostrel_embed_baseline target)
  file(GLOB parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/db/migrations/001_baseline/*.sql)
  list(SORT parts)
  file(GLOB later CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/db/migrations/[0-9][0-9][0-9]_*.sql)
  list(SORT later)
  set(out ${CMAKE_BINARY_DIR}/generated/baseline_sql.cpp)
  # A ";" in the command line would split it in the shell; pass "|" instead.
  string(REPLACE ";" "|" parts_arg "${parts}")
  string(REPLACE ";" "|" later_arg "${later}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DPARTS=${parts_arg}" "-DLATER=${later_arg}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_sql.cmake
    DEPENDS ${parts} ${later} ${CMAKE_SOURCE_DIR}/cmake/embed_sql.cmake
    COMMENT "Embedding the schema migrations"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# The MCP server's documentation pages, compiled in the same way.
function(ostrel_embed_docs target)
  set(root ${CMAKE_SOURCE_DIR}/src/mcp/docs)
  file(GLOB_RECURSE pages CONFIGURE_DEPENDS ${root}/*.md)
  list(SORT pages)
  set(out ${CMAKE_BINARY_DIR}/generated/mcp_docs.cpp)
  string(REPLACE ";" "|" pages_arg "${pages}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DROOT=${root} "-DPAGES=${pages_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_docs.cmake
    DEPENDS ${pages} ${CMAKE_SOURCE_DIR}/cmake/embed_docs.cmake
    COMMENT "Embedding the MCP documentation pages"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
