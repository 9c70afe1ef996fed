# onyx_library(<name> DEPS <targets...> [TEST_DEPS <targets...>] [TEST_PROPERTIES <ctest properties...>])
# One static library per src/ folder: every .cpp except *_test.cpp and *_bench.cpp.
# Unit tests (*_test.cpp) of the folder build into one binary, onyx_<name>_tests.
# One file per platform back end: *_win.cpp builds only for Windows, *_posix.cpp only
# elsewhere (tests alike: *_posix_test.cpp, *_win_test.cpp).
function(onyx_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_PROPERTIES;EXCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    get_filename_component(base ${src} NAME)
    if(base IN_LIST ARG_EXCLUDE)
      continue()
    elseif(WIN32 AND base MATCHES "_posix(_test)?\\.cpp$")
      continue()
    elseif(NOT WIN32 AND base MATCHES "_win(_test)?\\.cpp$")
      continue()
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(base MATCHES "_bench\\.cpp$")
      # benchmarks are built by bench/
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(onyx_${name} STATIC ${lib_sources})
  target_include_directories(onyx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(onyx_${name} PUBLIC ${ARG_DEPS})
  if(ONYX_BUILD_TESTS AND test_sources)
    add_executable(onyx_${name}_tests ${test_sources})
    target_link_libraries(onyx_${name}_tests PRIVATE onyx_${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(onyx_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR})
    # Named "<library>.<Suite>.<Test>" so that `ctest -R <library>` picks one library's tests.
    gtest_discover_tests(onyx_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_PREFIX "${name}." PROPERTIES TIMEOUT 300 ${ARG_TEST_PROPERTIES})
  endif()
endfunction()
