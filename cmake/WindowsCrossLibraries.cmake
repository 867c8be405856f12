# Third-party libraries of the Windows cross-build, taken from the build
# machine's Debian packages: header-only nlohmann/json (nlohmann-json3-dev)
# and GoogleTest compiled from its sources (googletest, /usr/src/googletest).
# The same target names as the native build's find_package() results, so
# the rest of the build does not care which build it is.

# nlohmann/json: only its own folder is put on the include path, never the
# build machine's /usr/include (whose C library headers would shadow
# mingw-w64's).
find_path(KORVEL_HOST_NLOHMANN_JSON nlohmann/json.hpp
  PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KORVEL_HOST_NLOHMANN_JSON)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev (./dev setup)")
endif()
set(_korvel_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_korvel_host_headers})
file(CREATE_LINK ${KORVEL_HOST_NLOHMANN_JSON}/nlohmann ${_korvel_host_headers}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_korvel_host_headers})
set(nlohmann_json_FOUND TRUE)

# GoogleTest and GoogleMock from source.
set(KORVEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${KORVEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${KORVEL_GOOGLETEST_SOURCE}: install googletest (./dev setup)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KORVEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(_lib gtest gtest_main gmock gmock_main)
  if(TARGET ${_lib} AND NOT TARGET GTest::${_lib})
    add_library(GTest::${_lib} ALIAS ${_lib})
  endif()
endforeach()
set(GTest_FOUND TRUE)
