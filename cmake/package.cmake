# Installation layout and the Debian package.
#
# Everything the program looks for beside itself (the extension folders and the
# licence notices) is installed with it in lib/brindlex; bin/brindlex is a
# relative symbolic link to it. The program finds its folder through
# /proc/self/exe, which names the real file, not the link.
set(BRINDLEX_APP_DIR lib/brindlex)
# Folders the package creates are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS brindlex RUNTIME DESTINATION ${BRINDLEX_APP_DIR})
install(FILES ${NOTICES_OUT} DESTINATION ${BRINDLEX_APP_DIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/extension ${CMAKE_BINARY_DIR}/extension-firefox
        DESTINATION ${BRINDLEX_APP_DIR})

set(BRINDLEX_BIN_LINK ${CMAKE_BINARY_DIR}/generated/bin/brindlex)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/bin)
file(CREATE_LINK ../${BRINDLEX_APP_DIR}/brindlex ${BRINDLEX_BIN_LINK} SYMBOLIC)
install(FILES ${BRINDLEX_BIN_LINK} DESTINATION bin)

# The menu entry has a name of its own: the program's "make default" writes a
# hidden brindlex.desktop into the user's applications folder, which would
# hide a system entry of the same name from the menu.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/brindlex-launcher.desktop DESTINATION share/applications)
foreach(icon IN ITEMS "48;extension/icons/icon-48.png" "128;extension/icons/icon-128.png" "256;src/ui/logo.png")
  list(GET icon 0 px)
  list(GET icon 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/${file} DESTINATION share/icons/hicolor/${px}x${px}/apps RENAME brindlex.png)
endforeach()

set(BRINDLEX_PACKAGE_CONTACT "Brindlex maintainers <maintainers@brindlex.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BRINDLEX_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-connection download manager with BitTorrent")
set(CPACK_PACKAGE_DESCRIPTION "Brindlex downloads HTTP, HTTPS and FTP files over many parallel connections,
resumes them after a pause or a restart, and downloads and seeds BitTorrent
content from magnet links and .torrent files. It serves its own page and
control API on 127.0.0.1 and opens the page in the browser. The browser
extensions for Chrome, Edge and Firefox are in /usr/lib/brindlex.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binary itself; the desktop tools it runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils, hicolor-icon-theme")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
