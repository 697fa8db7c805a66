# Writes the build stamp header (run at every build): short source revision, build time and the
# account that built it. The version comes from the project.
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE EDGESEED_SRC_VER OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT EDGESEED_SRC_VER)
  set(EDGESEED_SRC_VER "0000000")
endif()
string(TIMESTAMP EDGESEED_BUILD_TIME "%Y-%m-%d %H:%M:%S")
if(DEFINED ENV{USER} AND NOT "$ENV{USER}" STREQUAL "")
  set(EDGESEED_BUILD_USER "$ENV{USER}")
else()
  execute_process(COMMAND id -un OUTPUT_VARIABLE EDGESEED_BUILD_USER
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(PROJECT_VERSION ${PKG_VER})
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
