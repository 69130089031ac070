# The Windows exe's resources: the application manifest and the version
# resource, both filled in from the project's version.
enable_language(RC)

# Windows versions have four numbers; missing ones are 0.
foreach(part MAJOR MINOR PATCH)
  if(NOT PROJECT_VERSION_${part})
    set(PROJECT_VERSION_${part} 0)
  endif()
endforeach()
set(ZARN_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

set(ZARN_RESOURCE_DIR ${CMAKE_CURRENT_BINARY_DIR}/resources)
configure_file(src/resources/zarncopy.manifest.in ${ZARN_RESOURCE_DIR}/zarncopy.manifest @ONLY)
configure_file(src/resources/zarncopy.rc.in ${ZARN_RESOURCE_DIR}/zarncopy.rc @ONLY)
target_sources(zarncopy PRIVATE ${ZARN_RESOURCE_DIR}/zarncopy.rc)
# windres reads the manifest when it compiles the .rc; a changed manifest
# must rebuild the resources.
set_source_files_properties(${ZARN_RESOURCE_DIR}/zarncopy.rc PROPERTIES
  OBJECT_DEPENDS ${ZARN_RESOURCE_DIR}/zarncopy.manifest)

# The released exe carries no symbols: they only make the download bigger.
target_link_options(zarncopy PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
