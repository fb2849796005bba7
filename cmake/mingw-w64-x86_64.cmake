# Cross-compiling the Windows program with Debian's MinGW-w64 (posix threads,
# so std::thread and std::mutex work) on a Linux machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the MinGW sysroot and from the dependency
# cache that scripts/windows-deps.sh fills; programs (windres, wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(DEFINED ENV{BRINDLEX_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{BRINDLEX_MINGW_PREFIX})
endif()
if(BRINDLEX_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${BRINDLEX_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
