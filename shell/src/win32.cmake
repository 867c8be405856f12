enable_language(RC)
# korvel_operator.exe: the WebView2 backend, the program's resources (icon,
# version information from the project's version, the application manifest)
# and the windowed subsystem.
set(KORVEL_ICON_PATH ${PROJECT_SOURCE_DIR}/shell/icons/icon.ico)
set(KORVEL_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(KORVEL_MANIFEST_PATH ${CMAKE_CURRENT_BINARY_DIR}/korvel_operator.manifest)
configure_file(${PROJECT_SOURCE_DIR}/shell/packaging/windows/korvel_operator.manifest.in ${KORVEL_MANIFEST_PATH} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/shell/packaging/windows/korvel_operator.rc.in
               ${CMAKE_CURRENT_BINARY_DIR}/korvel_operator.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/korvel_operator.rc PROPERTIES
  OBJECT_DEPENDS "${KORVEL_ICON_PATH};${KORVEL_MANIFEST_PATH}")

add_executable(korvel_operator WIN32 main_win32.cc ${CMAKE_CURRENT_BINARY_DIR}/korvel_operator.rc)
target_link_libraries(korvel_operator PRIVATE korvel_shell_startup korvel_ui_win32)
target_compile_options(korvel_operator PRIVATE -Wall -Wextra)
set_target_properties(korvel_operator PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/shell)
