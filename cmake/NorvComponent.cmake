# These functions give every component the same shape.
#
#   norv_library(<name> SOURCES ... [DEPENDS ...] [INCLUDE_ROOT <dir>])
#     A static library <name> with our warning set. Its include root defaults to src/
#     (headers are included as "component/header.h").
#
#   norv_tests(<name> SOURCES ... [DEPENDS ...])
#     A GoogleTest executable <name>_tests linked with <name>, the shared test support and
#     gtest_main; every test is registered with CTest when ctest runs.
#
#   norv_starts(<target> <program target> ...)
#     <target> starts these programs when it runs, so they are built before it.
#
#   norv_program_tests(<target> SOURCES ... [DEPENDS ...] [DEFINES ...] [STARTS ...] [LABEL <l>]
#                      [COST <n>])
#     A GoogleTest executable that runs the system's built programs as processes of their own.

set(NORV_WARNINGS -Wall -Wextra -Werror -Wformat=2 -Wno-format-nonliteral)
if(NORV_FUZZ)
  # The clang fuzz build only shows warnings: the g++ builds hold the tree to -Werror, and a
  # warning only clang gives must not stop a fuzzing session.
  list(REMOVE_ITEM NORV_WARNINGS -Werror)
endif()
if(CMAKE_UNITY_BUILD)
  # A unity build (scripts/build) compiles each source as if it were a header of a combined file;
  # g++ then warns about every test fixture in an anonymous namespace used by a TEST_F outside it,
  # which only matters for real headers.
  list(APPEND NORV_WARNINGS -Wno-subobject-linkage)
endif()

function(norv_library name)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT ${PROJECT_SOURCE_DIR}/src)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
  target_compile_options(${name} PRIVATE ${NORV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} Threads::Threads)
endfunction()

# norv_tests(<component> SOURCES ... [DEPENDS ...] [ONE_AT_A_TIME <gtest filter>]): the
# component's test program; ctest runs each test as a process of its own, side by side. The tests
# that ONE_AT_A_TIME selects share something of the whole machine (processes found and stopped by
# name) and run one after another instead (a ctest resource lock).
function(norv_tests name)
  if(NOT NORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "ONE_AT_A_TIME" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_compile_options(${name}_tests PRIVATE ${NORV_WARNINGS})
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_DEPENDS} norv_testing GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_ONE_AT_A_TIME)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "-${ARG_ONE_AT_A_TIME}"
                         PROPERTIES TIMEOUT 300 LABELS ${name})
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${ARG_ONE_AT_A_TIME}"
                         PROPERTIES TIMEOUT 300 LABELS ${name} RESOURCE_LOCK ${name}_one_at_a_time)
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
endfunction()

# norv_program_tests(<target> ...): a test program of its own, which may start the system's
# programs (STARTS, built before it) whose paths it is compiled with (DEFINES:
# NAME="$<TARGET_FILE:program>" and the like), linked with DEPENDS, the shared test support and
# gtest_main. LABEL is its ctest label; COST makes ctest start these slow tests early rather than
# leave them for the end of a parallel run.
function(norv_program_tests name)
  if(NOT NORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;COST" "SOURCES;DEPENDS;DEFINES;STARTS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} norv_testing GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  if(ARG_STARTS)
    norv_starts(${name} ${ARG_STARTS})
  endif()
  set(properties TIMEOUT 300)
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# A benchmark program in bench/, built only in release benchmark builds.
function(norv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${NORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A program that a test or benchmark starts is a build dependency of it, so that the test never
# runs an old program. Ninja then compiles the dependent's sources only after the programs are
# linked, which a compile-only build (NORV_COMPILE_ONLY) does not need: there the programs' sources
# are compiled like any other, and nothing has to be linked or archived first.
function(norv_starts target)
  if(NOT NORV_COMPILE_ONLY)
    add_dependencies(${target} ${ARGN})
  endif()
endfunction()
