# Installation and packages: natively bin/zarncopy and its manual page, in a
# .tar.gz and a .deb; for Windows a .zip with the exe and the README as a
# Windows text file.
include(GNUInstallDirs)

# Directories in the packages get these modes whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME zarncopy)
set(CPACK_PACKAGE_VENDOR "zarncopy")
set(CPACK_PACKAGE_CONTACT "zarncopy developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "copies every file under a directory into another, keeping relative paths")
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  install(TARGETS zarncopy RUNTIME DESTINATION .)
  # The README with CR LF line ends, so that any Windows editor shows it.
  file(READ ${PROJECT_SOURCE_DIR}/README.md ZARN_README)
  string(REPLACE "\r\n" "\n" ZARN_README "${ZARN_README}")
  string(REPLACE "\n" "\r\n" ZARN_README "${ZARN_README}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/README.txt "${ZARN_README}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS zarncopy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/zarncopy.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR TGZ DEB)
  # Packages carry the program without its symbols.
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The library versions the binary needs, as dpkg-shlibdeps reads them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
