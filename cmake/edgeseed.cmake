# Small helpers so that each package's CMakeLists.txt stays a few lines long.

# edgeseed_library(<name> SOURCES <files...> [DEPS <targets...>])
# A static library named es_<name>, include root at src/.
function(edgeseed_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(es_${name} STATIC ${ARG_SOURCES})
  target_include_directories(es_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(es_${name} PUBLIC ${ARG_DEPS})
endfunction()

# edgeseed_unit_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
# One GoogleTest executable registered as one CTest test, labelled "unit".
function(edgeseed_unit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT EDGESEED_TESTS)
    return()
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(EDGESEED_SANITIZE OR EDGESEED_TSAN)
    # GCC 12 reports false maybe-uninitialized warnings inside <regex> once the sanitizers
    # change its inlining.
    target_compile_options(test_${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
  add_test(NAME unit.${name} COMMAND test_${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(unit.${name} PROPERTIES LABELS "unit;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "EDGESEED_SOURCE_DIR=${PROJECT_SOURCE_DIR};EDGESEED_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# edgeseed_e2e_test(<name> COMMAND <cmd...> [TIMEOUT <s>] [LABELS <labels...>])
# An end-to-end test that drives real binaries and outside parties; labelled "e2e".
# Not registered in sanitizer builds, which run the unit tests only.
function(edgeseed_e2e_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT EDGESEED_TESTS OR EDGESEED_SANITIZE OR EDGESEED_TSAN)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME e2e.${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(e2e.${name} PROPERTIES LABELS "e2e;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "EDGESEED_SOURCE_DIR=${PROJECT_SOURCE_DIR};EDGESEED_BUILD_DIR=${PROJECT_BINARY_DIR};NODE_PATH=${PROJECT_SOURCE_DIR}/node_modules")
endfunction()
