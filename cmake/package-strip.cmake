# Run by CPack on the files it has staged for a binary package, before it
# packs them: strips each program of CPACK_ZARN_STRIPPED_FILES (relative to
# the install prefix) with CPACK_ZARN_STRIP_COMMAND.
if(CPACK_INSTALLED_DIRECTORIES)
  # A source package: nothing built, nothing to strip.
  return()
endif()
foreach(file ${CPACK_ZARN_STRIPPED_FILES})
  set(staged "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${file}")
  if(NOT EXISTS "${staged}")
    message(FATAL_ERROR "package-strip: ${staged} was not staged")
  endif()
  execute_process(COMMAND ${CPACK_ZARN_STRIP_COMMAND} "${staged}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "package-strip: stripping ${staged} failed")
  endif()
endforeach()
