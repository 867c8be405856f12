# korvel_embed_files(OUTPUT <file.cc> NAMESPACE <ns> BASE <dir> FILES <abs paths...>)
#
# Generates a C++ source that holds the bytes of FILES as a table of
# korvel::EmbeddedFile (see shell/ui/include/korvel/ui/embedded_files.h), each
# named by its path relative to BASE with "/" separators. The source is
# regenerated whenever one of the files changes.
set(KORVEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_script.cmake)

function(korvel_embed_files)
  cmake_parse_arguments(EMBED "" "OUTPUT;NAMESPACE;BASE" "FILES" ${ARGN})
  set(list_file ${EMBED_OUTPUT}.files)
  set(content "")
  foreach(f IN LISTS EMBED_FILES)
    string(APPEND content "${f}\n")
  endforeach()
  file(GENERATE OUTPUT ${list_file} CONTENT "${content}")
  add_custom_command(
    OUTPUT ${EMBED_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DLIST_FILE=${list_file} -DOUTPUT=${EMBED_OUTPUT}
            -DNAMESPACE=${EMBED_NAMESPACE} -DBASE=${EMBED_BASE} -P ${KORVEL_EMBED_SCRIPT}
    DEPENDS ${EMBED_FILES} ${list_file} ${KORVEL_EMBED_SCRIPT}
    COMMENT "Embedding ${EMBED_NAMESPACE} files"
    VERBATIM)
endfunction()
