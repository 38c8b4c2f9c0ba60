# The binary tarball (cpack -G TGZ).  The distributions' packaging,
# debian/ and arglines.spec, is theirs to change: nothing here reads it
# (docs/packaging.md).

# The target's name in Debian, which names the tarball as it names the .deb.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE arglines_triplet OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_program(ARGLINES_DPKG_ARCHITECTURE dpkg-architecture)
if(ARGLINES_DPKG_ARCHITECTURE AND arglines_triplet)
  execute_process(COMMAND ${ARGLINES_DPKG_ARCHITECTURE} -t${arglines_triplet} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE arglines_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT arglines_deb_arch)
  set(arglines_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

# CHANGELOG: a line "VERSION (YYYY-MM-DD)", or "VERSION (YYYY-MM-DD HH:MM)"
# in UTC (noon where the time is left out), starts an entry.  The newest
# entry's version is the project's, and its time the release's: every file
# of the tarball carries it.
find_program(ARGLINES_DATE date REQUIRED)
# DATE_AND_TIME (of FILE) in FORMAT (an argument of GNU date's), in UTC.
function(arglines_date out date_and_time format file)
  execute_process(COMMAND ${ARGLINES_DATE} -u -d "${date_and_time}" ${format}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT value)
    message(FATAL_ERROR "GNU date could not read ${file}'s date ${date_and_time}.")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
file(STRINGS CHANGELOG changelog_heads REGEX "^[0-9]")
foreach(line IN LISTS changelog_heads)
  if(NOT line MATCHES "^([0-9][^ ]*) \\(([0-9]+-[0-9]+-[0-9]+)( [0-9][0-9]:[0-9][0-9])?\\)$")
    message(FATAL_ERROR "CHANGELOG's line \"${line}\" is not \"VERSION (YYYY-MM-DD[ HH:MM])\".")
  endif()
  set(version ${CMAKE_MATCH_1})
  set(when "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
  if(NOT CMAKE_MATCH_3)
    string(APPEND when " 12:00")
  endif()
  arglines_date(entry_epoch "${when}" +%s CHANGELOG)
  if(NOT DEFINED changelog_newest)
    set(changelog_newest ${version})
    set(arglines_source_date_epoch ${entry_epoch})
  elseif(NOT entry_epoch LESS newer_epoch)
    # The APT repository's Release carries the newest entry's time, and
    # apt ignores a Release older than the one it has.
    message(FATAL_ERROR "CHANGELOG's entry ${version} (${when}) is not older than the one above it: date each entry before the one above it.")
  endif()
  set(newer_epoch ${entry_epoch})
endforeach()
if(NOT changelog_newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
    "CHANGELOG's newest entry is ${changelog_newest}, but the project's version is ${PROJECT_VERSION}: make them one in CHANGELOG and CMakeLists.txt (tools/bump writes both).")
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS CHANGELOG)

# The tarball alone carries the licence and the changelog as they stand:
# each distribution's packaging puts them where it keeps them.
install(FILES LICENSE CHANGELOG DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc EXCLUDE_FROM_ALL)
set(CPACK_PACKAGE_VENDOR "The arglines developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_SYSTEM_NAME Linux-${arglines_deb_arch})
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program doc)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARGLINES_SOURCE_DATE_EPOCH ${arglines_source_date_epoch})
file(WRITE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake [[
# Every file in the tarball carries the release's time, unless the one who
# packages names another.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ARGLINES_SOURCE_DATE_EPOCH}")
endif()
]])
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
