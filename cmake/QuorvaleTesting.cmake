# quorvale_add_gtest(NAME SOURCES a.cc b.cc LIBS lib1 lib2 [LABELS label]): one GoogleTest
# executable whose cases ctest lists one by one, with the ctest label if one is given. Tests
# find the reference data and the source tree through the QUORVALE_SHARED_DIR and
# QUORVALE_SOURCE_DIR definitions; QuorvaleTestData says which reference data that is.
include(QuorvaleTestData)
include(GoogleTest)
find_package(GTest REQUIRED)

# Linked into every test program: a suite whose set-up fails fails its tests (see the source).
add_library(quorvale_gtest_setup_failures OBJECT
  "${CMAKE_SOURCE_DIR}/tests/support/suite-setup-failures.cc")
target_link_libraries(quorvale_gtest_setup_failures PRIVATE GTest::gtest)

function(quorvale_add_gtest name)
  cmake_parse_arguments(ARG "" "LABELS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quorvale_gtest_setup_failures
    GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QUORVALE_SHARED_DIR="${QUORVALE_SHARED_DIR}"
    QUORVALE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUORVALE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(properties TIMEOUT 1800)
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()
