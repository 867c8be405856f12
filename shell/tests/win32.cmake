# Windows only: the Win32 backend against a stand-in WebView2 runtime that
# implements the same COM interfaces (ui/fake_webview2/), and the same
# stand-in built as a WebView2Loader.dll, which the tests of the real
# korvel_operator.exe put beside it. Both run under wine with a display
# (tools/wine-run-x), registered by cmake/WindowsBuild.cmake.
if(NOT TARGET korvel_ui_win32)
  return()
endif()

add_executable(korvel_ui_win32_tests
  ui/win32_app_win32_test.cc
  ui/fake_webview2/fake_webview2.cc)
target_include_directories(korvel_ui_win32_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ui ${PROJECT_SOURCE_DIR}/shell/ui/src/win32)
target_link_libraries(korvel_ui_win32_tests PRIVATE korvel_ui_win32 GTest::gtest GTest::gtest_main ole32 shlwapi)

add_library(korvel_fake_webview2_loader SHARED
  ui/fake_webview2/fake_loader_win32.cc
  ui/fake_webview2/fake_webview2.cc)
target_include_directories(korvel_fake_webview2_loader PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ui ${PROJECT_SOURCE_DIR}/shell/ui/src/win32)
target_link_libraries(korvel_fake_webview2_loader PRIVATE korvel_ui ole32 user32 gdi32)
target_link_options(korvel_fake_webview2_loader PRIVATE -static)
set_target_properties(korvel_fake_webview2_loader PROPERTIES
  OUTPUT_NAME WebView2Loader PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin/fake-webview2)

# Checks the resources of the real program (icon, version, manifest, subsystem).
add_executable(korvel_operator_resources_test ui/operator_resources_win32_check.cc)
target_link_libraries(korvel_operator_resources_test PRIVATE GTest::gtest GTest::gtest_main version)
target_compile_definitions(korvel_operator_resources_test PRIVATE
  KORVEL_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} KORVEL_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  KORVEL_VERSION_PATCH=${PROJECT_VERSION_PATCH} KORVEL_VERSION_TEXT="${PROJECT_VERSION}")
add_dependencies(korvel_operator_resources_test korvel_operator)

# The packaged runtime's stand-in for the program's tests (KorvelOperator.exe).
add_executable(korvel_operator_runtime_standin ui/operator_runtime_standin_win32.cc)
target_link_libraries(korvel_operator_runtime_standin PRIVATE korvel_core)
set_target_properties(korvel_operator_runtime_standin PROPERTIES
  OUTPUT_NAME KorvelOperator RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin/operator-standin)
