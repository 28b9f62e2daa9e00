# Helpers that keep each module's CMakeLists.txt to a few lines.
#
#   zarvo_module(<name> DEPS <targets...>)
#     Static library zarvo_<name> from every .cc under the calling folder, with
#     the repository's src/ folder on the include path (headers are included as
#     "base/json/reader.h").
#
#   zarvo_test(<name> [SOURCES <files...>] DEPS <targets...> [TIMEOUT <seconds>])
#     One GoogleTest executable <name>_test from the given sources, or from
#     every .cc under the calling folder, registered with ctest; each test
#     may run TIMEOUT seconds (300 unless given).

set(ZARVO_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")

function(zarvo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  endif()
  if(NOT srcs)
    # A module of headers only.
    add_library(zarvo_${name} INTERFACE)
    target_include_directories(zarvo_${name} INTERFACE "${ZARVO_SOURCE_ROOT}/src")
    target_link_libraries(zarvo_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(zarvo_${name} STATIC ${srcs})
  target_include_directories(zarvo_${name} PUBLIC "${ZARVO_SOURCE_ROOT}/src")
  target_link_libraries(zarvo_${name} PUBLIC ${ARG_DEPS})
endfunction()

function(zarvo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  endif()
  if(NOT srcs)
    message(WARNING "tests/${name}: no test sources yet")
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_include_directories(${name}_test PRIVATE "${ZARVO_SOURCE_ROOT}/tests" "${ZARVO_SOURCE_ROOT}/src")
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  # Tests start the helper programs of tests/tools as children.
  add_dependencies(${name}_test zarvo_test_tools)
  target_compile_definitions(${name}_test PRIVATE
    ZARVO_TEST_SOURCE_DIR="${ZARVO_SOURCE_ROOT}/tests"
    ZARVO_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    ZARVO_BUNDLE_DIR="${ZARVO_BUNDLE_DIR}"
    ZARVO_TEST_TOOLS_DIR="${CMAKE_BINARY_DIR}/test-tools")
  gtest_discover_tests(${name}_test
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

#   zarvo_benchmark(<name> SOURCES <files...> DEPS <targets...>)
#     A Google Benchmark program <name>_bench in ${build}/benchmarks (not run by ctest).
function(zarvo_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_include_directories(${name}_bench PRIVATE "${ZARVO_SOURCE_ROOT}/benchmarks" "${ZARVO_SOURCE_ROOT}/tests"
                             "${ZARVO_SOURCE_ROOT}/src")
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/benchmarks")
endfunction()
