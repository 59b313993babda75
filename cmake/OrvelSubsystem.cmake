# orvel_subsystem(<name> [RECURSE] DEPS <libs...>)
#
# One static library per subsystem folder src/<name>/, built from every .cpp
# that is not a test or a fuzz target, and (with tests on) one GoogleTest
# binary from the *_test.cpp files beside the code. The source lists are
# globbed so that adding a file needs no edit here.
function(orvel_subsystem name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  if(ARG_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  else()
    file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  set(lib_srcs)
  set(test_srcs)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_srcs ${f})
    elseif(NOT f MATCHES "_fuzz\\.cpp$")
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  add_library(orvel_${name} STATIC ${lib_srcs})
  target_include_directories(orvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvel_${name} PUBLIC ${ARG_DEPS})
  target_compile_definitions(orvel_${name} PUBLIC ORVEL_VERSION="${PROJECT_VERSION}")
  if(ORVEL_BUILD_TESTS AND test_srcs)
    add_executable(orvel_${name}_tests ${test_srcs})
    target_link_libraries(orvel_${name}_tests PRIVATE orvel_${name} orvel_testsupport
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(orvel_${name}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit TIMEOUT 600)
  endif()
endfunction()
