# Tests that run threads carry the CTest label "concurrency"; the target
# concurrency_tests builds every program that has such tests, and
# scripts/tsan.sh runs them under ThreadSanitizer (ctest -L concurrency).
add_custom_target(concurrency_tests)

# tovra_gtest(<target> [CONCURRENCY_TESTS filter] [TIMEOUT seconds])
#
# Lets CTest run every test of the GoogleTest program <target> from the
# current build directory. The tests that the GoogleTest filter
# CONCURRENCY_TESTS selects ("Suite.*:Other.Test", or "*" for all) are
# labelled "concurrency".
function(tovra_gtest target)
  cmake_parse_arguments(G "" "CONCURRENCY_TESTS;TIMEOUT" "" ${ARGN})
  if(NOT G_TIMEOUT)
    set(G_TIMEOUT 600)
  endif()
  set(common WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} DISCOVERY_TIMEOUT 60)
  if(NOT G_CONCURRENCY_TESTS)
    gtest_discover_tests(${target} ${common} PROPERTIES TIMEOUT ${G_TIMEOUT})
    return()
  endif()
  if(NOT G_CONCURRENCY_TESTS STREQUAL "*")
    gtest_discover_tests(${target} ${common} TEST_FILTER "-${G_CONCURRENCY_TESTS}"
                         PROPERTIES TIMEOUT ${G_TIMEOUT})
  endif()
  gtest_discover_tests(${target} ${common} TEST_FILTER "${G_CONCURRENCY_TESTS}"
                       PROPERTIES TIMEOUT ${G_TIMEOUT} LABELS concurrency)
  add_dependencies(concurrency_tests ${target})
endfunction()

# tovra_package(<name> [DEPS libs...] [TEST_DEPS libs...]
#               [CONCURRENCY_TESTS filter])
#
# Builds the package in the current directory: every *.cc that is not a
# *_test.cc goes into one library, every *_test.cc into one test program
# that CTest runs. Headers sit beside the sources and are included by their
# path below src/ ("geom/geom.h").
# The library target is tovra_<name> (tovra_geom, tovra_rtree, ...), its
# test program tovra_<name>_test; CONCURRENCY_TESTS names the tests of it
# that run threads (see tovra_gtest).
function(tovra_package pkg)
  cmake_parse_arguments(P "" "CONCURRENCY_TESTS" "DEPS;TEST_DEPS" ${ARGN})
  set(name tovra_${pkg})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${P_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      TOVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOVRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    tovra_gtest(${name}_test CONCURRENCY_TESTS "${P_CONCURRENCY_TESTS}")
  endif()
endfunction()
