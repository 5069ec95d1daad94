# The baseline schema is kept as ordered fragments (one per table family)
# under src/db/migrations/001_baseline/ and embedded as one migration,
# "001_baseline.sql", whose checksum the ledger records.
function(ostrel_embed_baseline target)
  file(GLOB parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/db/migrations/001_baseline/*.sql)
  list(SORT parts)
  set(out ${CMAKE_BINARY_DIR}/generated/baseline_sql.cpp)
  # A ";" in the command line would split it in the shell; pass "|" instead.
  string(REPLACE ";" "|" parts_arg "${parts}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DPARTS=${parts_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_sql.cmake
    DEPENDS ${parts} ${CMAKE_SOURCE_DIR}/cmake/embed_sql.cmake
    COMMENT "Embedding 001_baseline.sql"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
