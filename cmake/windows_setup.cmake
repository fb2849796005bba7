# The setup program Brindlex-Setup-<version>.exe and its SHA256SUMS, built by
# NSIS (makensis) into setup/ of the build folder. It packs Brindlex.exe, the
# two extension folders, the licence notices and close-running.exe, the small
# helper that ends a running copy through its quit route before an upgrade or
# an uninstall replaces its files.

find_program(MAKENSIS makensis)
if(NOT MAKENSIS)
  message(WARNING "makensis not found: the setup program is not built (Debian package nsis)")
  return()
endif()

add_executable(close-running packaging/windows/close_running.cpp)
target_link_libraries(close-running PRIVATE ws2_32 iphlpapi)
target_link_options(close-running PRIVATE -static -static-libgcc -static-libstdc++ -municode)

set(SETUP_DIR ${CMAKE_BINARY_DIR}/setup)
set(SETUP_EXE ${SETUP_DIR}/Brindlex-Setup-${PROJECT_VERSION}.exe)
file(MAKE_DIRECTORY ${SETUP_DIR})
set(SETUP_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/windows/brindlex.nsi)
add_custom_command(
  OUTPUT ${SETUP_EXE} ${SETUP_DIR}/SHA256SUMS
  COMMAND ${CMAKE_COMMAND} -E rm -f ${SETUP_EXE} ${SETUP_DIR}/SHA256SUMS
  COMMAND ${MAKENSIS} -V2 -WX -NOCD
          -DVERSION=${PROJECT_VERSION}
          -DPROGRAM=$<TARGET_FILE:Brindlex>
          -DNOTICES=${NOTICES_OUT}
          -DEXTENSIONS=${CMAKE_BINARY_DIR}
          -DCLOSE_RUNNING=$<TARGET_FILE:close-running>
          -DICON=${CMAKE_SOURCE_DIR}/src/app/windows/brindlex.ico
          -DOUT_FILE=${SETUP_EXE}
          ${SETUP_SCRIPT}
  # For people who download it: "sha256sum -c SHA256SUMS" beside it.
  COMMAND sh -c "sha256sum Brindlex-Setup-${PROJECT_VERSION}.exe > SHA256SUMS"
  WORKING_DIRECTORY ${SETUP_DIR}
  DEPENDS Brindlex close-running ${NOTICES_OUT} ${EXTENSIONS_STAMP} ${SETUP_SCRIPT}
          ${CMAKE_SOURCE_DIR}/src/app/windows/brindlex.ico
  COMMENT "Building the setup program Brindlex-Setup-${PROJECT_VERSION}.exe"
  VERBATIM)
add_custom_target(setup ALL DEPENDS ${SETUP_EXE})
