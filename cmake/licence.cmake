# The licence, read from LICENSE, the one place it is written: the year and
# holder of the copyright and the licence's terms, for the version resource
# and the packages.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE ZARN_LICENSE_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT ZARN_LICENSE_TEXT MATCHES "Copyright \\(c\\) ([0-9]+) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE holds no line 'Copyright (c) YEAR HOLDER'")
endif()
set(ZARN_COPYRIGHT_YEAR ${CMAKE_MATCH_1})
set(ZARN_COPYRIGHT_HOLDER ${CMAKE_MATCH_2})
# The terms start after the copyright notice.
string(FIND "${ZARN_LICENSE_TEXT}" "Permission is hereby granted" start)
if(start EQUAL -1)
  message(FATAL_ERROR "LICENSE holds no terms starting 'Permission is hereby granted'")
endif()
string(SUBSTRING "${ZARN_LICENSE_TEXT}" ${start} -1 ZARN_LICENSE_TERMS)
string(STRIP "${ZARN_LICENSE_TERMS}" ZARN_LICENSE_TERMS)
