# Installation and packages: natively bin/zarncopy, its manual page, the
# copyright and the changelog, in a .tar.gz and a .deb; for Windows a .zip
# with the exe, the licence and a README written for Windows users.
include(GNUInstallDirs)

# Directories in the packages get these modes whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The project owns no mail domain; .invalid is reserved for exactly that.
set(ZARN_MAINTAINER "${ZARN_COPYRIGHT_HOLDER} <dev@zarncopy.invalid>")

set(CPACK_PACKAGE_NAME zarncopy)
set(CPACK_PACKAGE_VENDOR "${ZARN_COPYRIGHT_HOLDER}")
set(CPACK_PACKAGE_CONTACT "${ZARN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "copies every file under a directory into another, keeping relative paths")
set(CPACK_PACKAGE_DESCRIPTION
  "zarncopy copies every file under a source directory into a destination
directory, keeping each file's path relative to the source; with -S it takes
the whole tree, with -C it goes on after a file that failed. It asks nothing,
prints one report per failed file and one summary line, and tells through
its exit status whether every file arrived, so that scripts can rely on it.
Each file is named only once it is complete, so a failed copy leaves no
partial file.")
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  install(TARGETS zarncopy RUNTIME DESTINATION .)
  # README.txt is made from the Windows build's document, so that it always
  # says what that says; both texts get CR LF for any Windows editor.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(ZARN_WINDOWS_TEXTS ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt)
  add_custom_command(OUTPUT ${ZARN_WINDOWS_TEXTS}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/windows-texts.py
            ${PROJECT_SOURCE_DIR}/docs/windows.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_VERSION}
            ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/windows-texts.py ${PROJECT_SOURCE_DIR}/docs/windows.md
            ${PROJECT_SOURCE_DIR}/LICENSE
    VERBATIM)
  add_custom_target(windows_texts ALL DEPENDS ${ZARN_WINDOWS_TEXTS})
  install(FILES ${ZARN_WINDOWS_TEXTS} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  # Debian wants the manual page and the changelog compressed as much as
  # gzip can, without a name or time inside, so that a rebuild is the same.
  find_program(ZARN_GZIP gzip REQUIRED)
  set(ZARN_DOC_BUILD ${CMAKE_CURRENT_BINARY_DIR}/doc)
  file(MAKE_DIRECTORY ${ZARN_DOC_BUILD})
  # The manual page names the version it describes in its footer (.Os),
  # taken from the project's version here.
  file(READ ${PROJECT_SOURCE_DIR}/docs/zarncopy.1 ZARN_MANUAL)
  string(REGEX MATCHALL "(^|\n)\\.Os[^\n]*" os_lines "${ZARN_MANUAL}")
  list(LENGTH os_lines os_count)
  if(NOT os_count EQUAL 1)
    message(FATAL_ERROR "docs/zarncopy.1 must hold one .Os line, not ${os_count}")
  endif()
  string(REGEX REPLACE "(^|\n)\\.Os[^\n]*" "\\1.Os zarncopy ${PROJECT_VERSION}" ZARN_MANUAL "${ZARN_MANUAL}")
  file(WRITE ${ZARN_DOC_BUILD}/zarncopy.1 "${ZARN_MANUAL}")
  foreach(pair "${ZARN_DOC_BUILD}/zarncopy.1|zarncopy.1.gz" "${PROJECT_SOURCE_DIR}/docs/changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 compressed)
    execute_process(COMMAND ${ZARN_GZIP} -9 -n -c ${source}
      OUTPUT_FILE ${ZARN_DOC_BUILD}/${compressed} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${source} failed")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/docs/zarncopy.1 ${PROJECT_SOURCE_DIR}/docs/changelog)

  # The copyright in the machine-readable form Debian reads, with the
  # licence's terms from LICENSE: each line indented, an empty one as " .".
  string(REPLACE "\n\n" "\n.\n" ZARN_COPYRIGHT_TERMS "${ZARN_LICENSE_TERMS}")
  string(REPLACE "\n" "\n " ZARN_COPYRIGHT_TERMS "${ZARN_COPYRIGHT_TERMS}")
  configure_file(cmake/debian-copyright.in ${ZARN_DOC_BUILD}/copyright @ONLY)

  install(TARGETS zarncopy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${ZARN_DOC_BUILD}/zarncopy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${ZARN_DOC_BUILD}/copyright ${ZARN_DOC_BUILD}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR TGZ DEB)
  # Packages carry the program without its symbols and without the
  # compiler's notes, stripped as Debian strips its packages' programs.
  set(CPACK_ZARN_STRIP_COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note)
  set(CPACK_ZARN_STRIPPED_FILES ${CMAKE_INSTALL_BINDIR}/zarncopy)
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-strip.cmake)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARN_MAINTAINER}")
  # The library versions the binary needs, as dpkg-shlibdeps reads them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# The source package: what the repository holds, without its history and
# without build trees (the presets' build*/ and this one, wherever it is),
# as .gitignore leaves them out.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "zarncopy-${PROJECT_VERSION}-source")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" zarn_source_pattern "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" zarn_binary_pattern "${PROJECT_BINARY_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
  "^${zarn_source_pattern}/\\.git/"
  "^${zarn_source_pattern}/\\.git$"
  "^${zarn_source_pattern}/build[^/]*/"
  "^${zarn_binary_pattern}/"
  "/__pycache__/"
  "\\.pyc$")

# The source package carries its epoch in a file of its own.
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-epoch.cmake)

# Every time in the packages is SOURCE_DATE_EPOCH when it is set: CPack
# stamps each file and archive member with it, and the exe's header holds
# no time (see CMakeLists.txt), so two builds of one commit give the same
# bytes.
include(CPack)
