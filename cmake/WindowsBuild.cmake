# The Windows build, made from the native build: the whole project is
# configured again with the mingw-w64 toolchain into <build>/windows (an
# ExternalProject, rebuilt on every build so that it follows the sources),
# and its test programs run under wine as CTest tests of the native build.
#
# Turn it off with -DKORVEL_WINDOWS_BUILD=OFF; by default a missing
# toolchain is an error, so that a run without the Windows tests never
# passes by accident.
option(KORVEL_WINDOWS_BUILD "Cross-build the Windows core and run its tests under wine" ON)
if(NOT KORVEL_WINDOWS_BUILD)
  return()
endif()

set(KORVEL_WINDOWS_TOOLCHAIN ${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake)
# wine is needed only when the tests run (./dev test installs it while the
# build runs); a test run without it fails in tools/wine-run, never passes.
find_program(KORVEL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT KORVEL_MINGW_CXX)
  message(FATAL_ERROR
    "The Windows build needs x86_64-w64-mingw32-g++-posix (g++-mingw-w64-x86-64-posix): "
    "run ./dev setup, or configure with -DKORVEL_WINDOWS_BUILD=OFF to leave it out.")
endif()

set(KORVEL_WINDOWS_BINARY_DIR ${CMAKE_BINARY_DIR}/windows)
include(ExternalProject)
ExternalProject_Add(korvel_windows
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${KORVEL_WINDOWS_BINARY_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${KORVEL_WINDOWS_TOOLCHAIN}
    -DCMAKE_BUILD_TYPE=Release
  # Two jobs: the machines building this have two cores and share them.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel 2
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE TRUE
  USES_TERMINAL_BUILD TRUE
)

# One wine start runs every test of a Windows test program; the prefix is
# made once per build folder (wine's first start takes several seconds).
set(KORVEL_WINE_RUN ${CMAKE_SOURCE_DIR}/tools/wine-run)
set(KORVEL_WINEPREFIX ${KORVEL_WINDOWS_BINARY_DIR}/wineprefix)
# The start-up tests sit in test-bin, away from any assembled runtime (see
# shell/tests/CMakeLists.txt).
foreach(program shell/tests/korvel_core_tests shell/tests/korvel_ui_tests test-bin/korvel_startup_tests
                shell/tests/korvel_operator_resources_test)
  get_filename_component(name ${program} NAME)
  add_test(NAME windows.${name}
    COMMAND ${KORVEL_WINE_RUN} ${KORVEL_WINEPREFIX}
            ${KORVEL_WINDOWS_BINARY_DIR}/${program}.exe --gtest_brief=1)
  set_tests_properties(windows.${name} PROPERTIES TIMEOUT 300 LABELS windows RESOURCE_LOCK korvel_wineprefix)
endforeach()

# Programs with windows and tray icons run on a display of their own with an
# XEmbed tray (tools/wine-run-x). One display per prefix at a time (wine's
# desktop process belongs to the display of the first program), so the tests
# that use the prefix take turns (RESOURCE_LOCK); tests/CMakeLists.txt adds
# the tests of the real korvel_operator.exe to the same lock.
add_test(NAME windows.korvel_ui_win32_tests
  COMMAND ${CMAKE_COMMAND} -E env KORVEL_WINE_TRAY=1
          ${CMAKE_SOURCE_DIR}/tools/wine-run-x ${KORVEL_WINEPREFIX}
          ${KORVEL_WINDOWS_BINARY_DIR}/shell/tests/korvel_ui_win32_tests.exe --gtest_brief=1)
set_tests_properties(windows.korvel_ui_win32_tests PROPERTIES TIMEOUT 300 LABELS windows
  RESOURCE_LOCK korvel_wineprefix)
