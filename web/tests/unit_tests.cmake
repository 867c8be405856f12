# Unit tests of the workbench scripts' pure parts: node's built-in test runner,
# one CTest test per web/tests/*.test.mjs file.
find_program(KORVEL_NODE node REQUIRED)
file(GLOB _web_unit_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.test.mjs")
foreach(_test_file IN LISTS _web_unit_tests)
  get_filename_component(_test_name "${_test_file}" NAME_WE)
  add_test(NAME web_unit_${_test_name}
           COMMAND "${KORVEL_NODE}" --test --test-reporter=spec "${_test_file}"
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  set_tests_properties(web_unit_${_test_name} PROPERTIES LABELS "web;unit" TIMEOUT 60)
endforeach()
