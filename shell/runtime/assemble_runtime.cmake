cmake_minimum_required(VERSION 3.25)
# Mirrors the launcher, the panel service, the web assets and the demo marketplace into the runtime
# folder beside the built shell (see CMakeLists.txt in this folder).
#   cmake -DSOURCE_ROOT=<repo> -DRUNTIME_PARENT=<build>/shell -P assemble_runtime.cmake

# Makes `to` hold exactly the files of `from` that a runtime needs: tests,
# build files and Python caches stay behind. Unchanged files are not copied
# again; files that are gone from `from` are removed from `to`.
function(mirror_folder from to)
  set(excluded "(^|/)(tests|__pycache__|\\.pytest_cache)(/|$)|\\.pyc$|(^|/)CMakeLists\\.txt$")
  file(GLOB_RECURSE wanted LIST_DIRECTORIES false RELATIVE "${from}" "${from}/*")
  list(FILTER wanted EXCLUDE REGEX "${excluded}")
  file(MAKE_DIRECTORY "${to}")
  file(COPY "${from}/" DESTINATION "${to}"
       REGEX "/(tests|__pycache__|\\.pytest_cache)$" EXCLUDE
       REGEX "\\.pyc$" EXCLUDE
       REGEX "/CMakeLists\\.txt$" EXCLUDE)
  file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${to}" "${to}/*")
  list(FILTER present EXCLUDE REGEX "(^|/)__pycache__/")
  foreach(file IN LISTS present)
    if(NOT file IN_LIST wanted)
      file(REMOVE "${to}/${file}")
    endif()
  endforeach()
endfunction()

if(NOT SOURCE_ROOT OR NOT RUNTIME_PARENT)
  message(FATAL_ERROR "SOURCE_ROOT and RUNTIME_PARENT are required")
endif()

# The launcher: operator_desktop.py and the modules beside it.
set(launcher "${SOURCE_ROOT}/launcher/operator_desktop.py")
if(EXISTS "${launcher}")
  file(GLOB launcher_modules "${SOURCE_ROOT}/launcher/*.py")
  file(COPY ${launcher_modules} DESTINATION "${RUNTIME_PARENT}/KorvelOperator")
else()
  # Without a launcher there is no runtime: the shell then reports that it
  # found none, instead of starting a stale copy.
  file(REMOVE "${RUNTIME_PARENT}/KorvelOperator/operator_desktop.py")
endif()
mirror_folder("${SOURCE_ROOT}/panel" "${RUNTIME_PARENT}/panel")
mirror_folder("${SOURCE_ROOT}/web" "${RUNTIME_PARENT}/web")
# The demo marketplace, which the panel starts beside itself with
# KORVEL_MARKETPLACE=demo.
mirror_folder("${SOURCE_ROOT}/demo_market" "${RUNTIME_PARENT}/demo_market")

# The update helper, in the runtime's tools folder, where the shell's helper
# search looks first.
file(MAKE_DIRECTORY "${RUNTIME_PARENT}/KorvelOperator/tools")
file(COPY "${SOURCE_ROOT}/tools/linux_update_helper.sh" DESTINATION "${RUNTIME_PARENT}/KorvelOperator/tools")
