# korvel_embed_text(OUTPUT <file.cc> SOURCE <file> NAMESPACE <ns> FUNCTION <name>)
#
# Generates a C++ source with `std::string_view <ns>::<name>()` returning the
# bytes of SOURCE, regenerated whenever SOURCE changes. For data files that
# the shell shares with the panel, so both read one definition.
set(KORVEL_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text_script.cmake)

function(korvel_embed_text)
  cmake_parse_arguments(EMBED "" "OUTPUT;SOURCE;NAMESPACE;FUNCTION" "" ${ARGN})
  add_custom_command(
    OUTPUT ${EMBED_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${EMBED_SOURCE} -DOUTPUT=${EMBED_OUTPUT}
            -DNAMESPACE=${EMBED_NAMESPACE} -DFUNCTION=${EMBED_FUNCTION} -P ${KORVEL_EMBED_TEXT_SCRIPT}
    DEPENDS ${EMBED_SOURCE} ${KORVEL_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${EMBED_SOURCE}"
    VERBATIM)
endfunction()
