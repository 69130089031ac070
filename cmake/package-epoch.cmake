# Run by CPack on the files it has staged for a package, before it packs
# them: into a source package, writes SOURCE_DATE_EPOCH, the time that every
# time in the packages built from it should be, so that a tree unpacked from
# it, which has no history to ask, can be built and packed again to the same
# bytes. The time is SOURCE_DATE_EPOCH where it is set, else the file's own
# where the tree came from such an archive, else the last commit's time.
if(NOT CPACK_INSTALLED_DIRECTORIES)
  return()  # a binary package
endif()
list(GET CPACK_INSTALLED_DIRECTORIES 0 source)
set(staged "${CPACK_TEMPORARY_DIRECTORY}/SOURCE_DATE_EPOCH")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
elseif(EXISTS "${source}/SOURCE_DATE_EPOCH")
  file(STRINGS "${source}/SOURCE_DATE_EPOCH" epoch LIMIT_COUNT 1)
else()
  find_program(git git)
  execute_process(COMMAND ${git} -C "${source}" log -1 --format=%ct OUTPUT_VARIABLE epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(NOT git OR failed)
    message(FATAL_ERROR "package-epoch: no SOURCE_DATE_EPOCH set, and ${source} holds neither the file nor a history")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "package-epoch: '${epoch}' is no time in seconds")
endif()
file(WRITE "${staged}" "${epoch}\n")
