# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads flavour).
# Used by `./dev windows`; tests run under Wine's 64-bit loader (see windows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ONYX_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ONYX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ONYX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ONYX_MINGW_PREFIX}-windres)

# Libraries (zlib) come from the MinGW sysroot only; host programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ONYX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
