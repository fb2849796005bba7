# The Windows program Brindlex.exe, cross-compiled with MinGW-w64 and linked
# fully static. Configure with
#   -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#   -DBRINDLEX_MINGW_PREFIX=$(scripts/windows-deps.sh)
# The tests (BRINDLEX_TESTS) run under Wine through CMAKE_CROSSCOMPILING_EMULATOR.

if(NOT BRINDLEX_MINGW_PREFIX OR NOT EXISTS "${BRINDLEX_MINGW_PREFIX}/.complete")
  message(FATAL_ERROR "BRINDLEX_MINGW_PREFIX must name the library prefix that scripts/windows-deps.sh built "
                      "(it prints it); got '${BRINDLEX_MINGW_PREFIX}'")
endif()
enable_language(C RC)
# A build folder configured against another prefix (an older cache that
# scripts/windows-deps.sh has since replaced) must not keep finding its packages there.
foreach(var CURL_DIR LibtorrentRasterbar_DIR GTest_DIR)
  if(DEFINED CACHE{${var}})
    string(FIND "${${var}}" "${BRINDLEX_MINGW_PREFIX}/" at)
    if(NOT at EQUAL 0)
      unset(${var} CACHE)
    endif()
  endif()
endforeach()
list(PREPEND CMAKE_PREFIX_PATH "${BRINDLEX_MINGW_PREFIX}")
set(Boost_INCLUDE_DIR "${BRINDLEX_MINGW_PREFIX}/include")

# MinGW's zlib comes as a static library and an import library; the program
# is fully static, so never the import library.
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY_RELEASE /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "static MinGW zlib")
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "static MinGW zlib")

find_package(Threads REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(LibtorrentRasterbar CONFIG REQUIRED)

# Windows 10 APIs, wide-character Win32 calls, and no min/max macros.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        CURL_STATICLIB)
add_compile_options(-Wa,-mbig-obj)

# The header-only libraries (JSON, the API's HTTP server, Boost) live in the
# library prefix; the lowest layer carries its include folder to all the others.
add_library(mingw_prefix_headers INTERFACE)
target_include_directories(mingw_prefix_headers INTERFACE "${BRINDLEX_MINGW_PREFIX}/include")

include(cmake/layers.cmake)
brindlex_layers(windows
  base mingw_prefix_headers
  platform Threads::Threads ws2_32 iphlpapi bcrypt advapi32
  http CURL::libcurl crypt32 secur32
  bt LibtorrentRasterbar::torrent-rasterbar mswsock
  desktop ole32 oleaut32 uuid shell32 user32 gdi32
  app CURL::libcurl)

set(BRINDLEX_WIN_LINK -static -static-libgcc -static-libstdc++ -municode)

add_executable(Brindlex WIN32
  src/app/windows/main_windows.cpp src/app/windows/brindlex.rc)
target_link_libraries(Brindlex PRIVATE bdx_app)
target_link_options(Brindlex PRIVATE ${BRINDLEX_WIN_LINK})
set_source_files_properties(src/app/windows/brindlex.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/src/app/windows/brindlex.manifest;${CMAKE_SOURCE_DIR}/src/app/windows/brindlex.ico")

# The licence notices of everything linked into the program travel beside it.
set(NOTICES_OUT ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
add_custom_command(
  OUTPUT ${NOTICES_OUT}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/gen-notices.sh --windows ${NOTICES_OUT}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen-notices.sh
  COMMENT "Writing the licence notices of the Windows program")
add_custom_target(notices ALL DEPENDS ${NOTICES_OUT})
add_dependencies(Brindlex notices)

# The browser extensions travel beside the program in the two folders the
# extension help opens, laid out as for the Linux program.
file(GLOB_RECURSE EXTENSION_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/extension/* ${CMAKE_SOURCE_DIR}/extension-firefox/*)
set(EXTENSIONS_STAMP ${CMAKE_BINARY_DIR}/generated/extensions.stamp)
add_custom_command(
  OUTPUT ${EXTENSIONS_STAMP}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${CMAKE_BINARY_DIR} -DSTAMP=${EXTENSIONS_STAMP}
          -P ${CMAKE_SOURCE_DIR}/cmake/extensions.cmake
  DEPENDS ${EXTENSION_FILES} ${CMAKE_SOURCE_DIR}/cmake/extensions.cmake
  COMMENT "Placing the browser extensions beside the program")
add_custom_target(extensions ALL DEPENDS ${EXTENSIONS_STAMP})
add_dependencies(Brindlex extensions)

include(cmake/windows_setup.cmake)

if(BRINDLEX_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
