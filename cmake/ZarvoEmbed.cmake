# Compiles files into a library as byte arrays.
#
#   zarvo_embed_migrations(<target> DIRECTORY <dir> FUNCTION <name> [NAMESPACE <ns>])
#     Every <dir>/*.sql (named <version>_<description>.sql) becomes an entry
#     of a generated .cc that defines
#       std::span<const zarvo::db::EmbeddedFile> <ns>::<name>();
#     in file-name order. Adding, removing or editing a file regenerates it.

set(ZARVO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/ZarvoEmbedScript.cmake")

function(zarvo_embed_migrations target)
  cmake_parse_arguments(ARG "" "DIRECTORY;FUNCTION;NAMESPACE" "" ${ARGN})
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE "zarvo::db")
  endif()
  file(GLOB files CONFIGURE_DEPENDS "${ARG_DIRECTORY}/*.sql")
  list(SORT files)
  # '|' separates the names: a ';' would split the argument on its way.
  string(REPLACE ";" "|" files_arg "${files}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_${ARG_FUNCTION}.cc")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${output}" "-DFILES=${files_arg}"
            "-DFUNCTION=${ARG_FUNCTION}" "-DNAMESPACE=${ARG_NAMESPACE}"
            -P "${ZARVO_EMBED_SCRIPT}"
    DEPENDS ${files} "${ZARVO_EMBED_SCRIPT}"
    COMMENT "Embedding migrations for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
