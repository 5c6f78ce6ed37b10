# The version every program prints with --version, in one place: the project's version
# (project() above) and the build's identity (git describe of the source tree, or
# MDFEED_BUILD_ID when a packager sets it).
#
#   generated/mdfeed_project_version.h  MDFEED_VERSION, written at configure time (the
#                                       library's log line uses it)
#   generated/mdfeed_version.h          adds MDFEED_BUILD_ID, rewritten at every build only
#                                       when it changes, so a commit recompiles just the mains
set(MDFEED_BUILD_ID "" CACHE STRING "The build's identity for --version (default: git describe of the source tree)")
set(MDFEED_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${MDFEED_GENERATED_DIR})
file(WRITE ${MDFEED_GENERATED_DIR}/mdfeed_project_version.h.tmp
  "// Generated from the project's version (CMakeLists.txt); do not edit.\n"
  "#pragma once\n"
  "#define MDFEED_VERSION \"${PROJECT_VERSION}\"\n"
  "#define MDFEED_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}\n"
  "#define MDFEED_VERSION_MINOR ${PROJECT_VERSION_MINOR}\n"
  "#define MDFEED_VERSION_PATCH ${PROJECT_VERSION_PATCH}\n")
file(COPY_FILE ${MDFEED_GENERATED_DIR}/mdfeed_project_version.h.tmp ${MDFEED_GENERATED_DIR}/mdfeed_project_version.h
  ONLY_IF_DIFFERENT)

set(_mdfeed_version_args -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${MDFEED_GENERATED_DIR}/mdfeed_version.h
  -DBUILD_ID=${MDFEED_BUILD_ID} -P ${CMAKE_CURRENT_LIST_DIR}/WriteBuildId.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} ${_mdfeed_version_args})
add_custom_target(mdfeed_version_header
  COMMAND ${CMAKE_COMMAND} ${_mdfeed_version_args}
  BYPRODUCTS ${MDFEED_GENERATED_DIR}/mdfeed_version.h
  COMMENT "" VERBATIM)

# Link it for MDFEED_VERSION (the library's sources); mdfeed_programinfo for --version.
add_library(mdfeed_project_version INTERFACE)
target_include_directories(mdfeed_project_version INTERFACE ${MDFEED_GENERATED_DIR})
add_library(mdfeed_programinfo INTERFACE)
target_include_directories(mdfeed_programinfo INTERFACE ${MDFEED_GENERATED_DIR} ${PROJECT_SOURCE_DIR}/apps/common
  ${PROJECT_SOURCE_DIR}/include)
add_dependencies(mdfeed_programinfo mdfeed_version_header)
