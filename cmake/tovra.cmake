# tovra_package(<name> [DEPS libs...] [TEST_DEPS libs...])
#
# Builds the package in the current directory: every *.cc that is not a
# *_test.cc goes into one library, every *_test.cc into one test program
# that CTest runs. Headers sit beside the sources and are included by their
# path below src/ ("geom/geom.h").
# The library target is tovra_<name> (tovra_geom, tovra_rtree, ...), its
# test program tovra_<name>_test.
function(tovra_package pkg)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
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
    gtest_discover_tests(${name}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600)
  endif()
endfunction()
