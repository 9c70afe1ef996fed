# Windows build settings (MinGW-w64 cross-build, tests under Wine). Included by the top
# CMakeLists.txt instead of the find_package calls the Linux build makes.

# Header-only libraries come from the host's Debian packages, seen through a staging
# folder that holds only them: the host's /usr/include as a whole would shadow the
# MinGW system headers.
set(ONYX_STAGING_INCLUDE ${CMAKE_BINARY_DIR}/staging/include)
file(MAKE_DIRECTORY ${ONYX_STAGING_INCLUDE})
foreach(dir boost nlohmann fmt spdlog)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run ./dev setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${ONYX_STAGING_INCLUDE}/${dir} SYMBOLIC)
endforeach()

function(onyx_header_only target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${ONYX_STAGING_INCLUDE})
  target_compile_definitions(${target} INTERFACE ${ARGN})
endfunction()
onyx_header_only(Boost::headers BOOST_ALL_NO_LIB)
onyx_header_only(nlohmann_json::nlohmann_json)
onyx_header_only(fmt::fmt FMT_HEADER_ONLY)
onyx_header_only(spdlog::spdlog SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)
# Asio's sockets need Winsock; WinHTTP is the HTTP client.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

find_package(Threads REQUIRED)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# Windows 10 and later; no min/max macros; the runtime linked in, so no MinGW DLL has to
# travel with the program. Beast's objects outgrow the default COFF section count.
add_compile_definitions(_FILE_OFFSET_BITS=64 _POSIX_THREAD_SAFE_FUNCTIONS=200112L _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
add_compile_options(-Wa,-mbig-obj)
add_link_options(-static -static-libgcc -static-libstdc++)
# g++ 12 in C++23 mode emits std::type_info::operator== inline, and the static libstdc++
# defines it too (GCC bug 110572); both copies are the same code.
add_link_options(-Wl,--allow-multiple-definition)
# The optimised build is what the installer carries: no symbol table, no DWARF sections.
add_link_options($<$<CONFIG:Release>:-s>)
# The debug tree (./dev windows) is for a developer's own runs under Wine, where nobody steps
# through it: without DWARF its objects and programs are a third of the size and it builds
# much quicker. ONYX_WIN_DEBUG_INFO=ON brings it back.
option(ONYX_WIN_DEBUG_INFO "Debug information in the Windows debug build" OFF)
if(NOT ONYX_WIN_DEBUG_INFO)
  add_compile_options($<$<CONFIG:Debug>:-g0>)
endif()
# g++ 12 misreads std::string's operator+ inlined at -O2 and above as an overlapping copy
# (GCC bug 105329, fixed in 13); a false alarm that must not fail the optimised build.
# It also takes a std::optional that was built empty and then copied as possibly
# uninitialised (GCC bug 80635): the tests' case tables trip it once the tests are optimised.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-restrict>)
  add_compile_options($<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-maybe-uninitialized>)
endif()

if(ONYX_BUILD_TESTS)
  # GoogleTest from the sources Debian's googletest package ships, built with our
  # compiler (before the project's warning flags apply).
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
# Tests, and the build's own tools (the page embedder), run under Wine's 64-bit loader
# with a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)

# onyx_small_disk(<suite> <out-var> [<name>...]): a small disk for <suite>'s full-disk tests,
# mounted on the Linux side around the suite (cmake/small-disk.sh), since a Windows program
# cannot make one; Wine shows the host's / as drive Z:. With names, one disk per name in
# the folder, for tests that may run at the same time. Sets <out-var> to the test
# properties that hand the folder to the suite's tests (ONYX_TEST_SMALL_DISK).
function(onyx_small_disk suite out)
  set(dir ${CMAKE_BINARY_DIR}/small-disk/${suite})
  add_test(NAME ${suite}.small_disk.mount COMMAND ${PROJECT_SOURCE_DIR}/cmake/small-disk.sh mount ${dir} ${ARGN})
  add_test(NAME ${suite}.small_disk.unmount COMMAND ${PROJECT_SOURCE_DIR}/cmake/small-disk.sh unmount ${dir} ${ARGN})
  set_tests_properties(${suite}.small_disk.mount PROPERTIES FIXTURES_SETUP ${suite}_small_disk)
  set_tests_properties(${suite}.small_disk.unmount PROPERTIES FIXTURES_CLEANUP ${suite}_small_disk)
  set(${out} ENVIRONMENT ONYX_TEST_SMALL_DISK=Z:${dir} FIXTURES_REQUIRED ${suite}_small_disk PARENT_SCOPE)
endfunction()
