# The .deb and the tarball: cpack -G DEB, cpack -G TGZ.
#
# Debian counts a static executable in a package as an error, so the .deb
# carries a dynamically linked build of its own, stripped, its dependencies
# from dpkg-shlibdeps; the tarball and a plain install carry the build that
# the options chose.

if(arglines_linking STREQUAL "dynamic")
  set(arglines_deb_component program)
else()
  set(arglines_deb_component deb)
  arglines_executable(arglines_deb)
  set_target_properties(arglines_deb PROPERTIES
    OUTPUT_NAME arglines RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
  install(TARGETS arglines_deb COMPONENT deb EXCLUDE_FROM_ALL)
endif()

set(arglines_maintainer "arglines developers <arglines@example.org>")

# The target's Debian architecture, which names both packages: the host's,
# or in a cross build the one of the compiler's triplet.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND dpkg-architecture -t${triplet} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE arglines_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE arglines_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT arglines_deb_arch)
  set(arglines_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

# Debian's changelog, made from CHANGELOG: a line "VERSION (YYYY-MM-DD)",
# or "VERSION (YYYY-MM-DD HH:MM)" in UTC (noon where the time is left out),
# starts an entry, and the indented lines below it are its items.  A
# semicolon would split a CMake list, so it travels as a stand-in.  The
# newest entry's time is the one that every file of the packages carries.
find_program(ARGLINES_DATE date REQUIRED)
# DATE_AND_TIME in FORMAT (an argument of GNU date's), in UTC.
function(arglines_date out date_and_time format)
  execute_process(COMMAND ${ARGLINES_DATE} -u -d "${date_and_time}" ${format}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT value)
    message(FATAL_ERROR "GNU date could not read CHANGELOG's date ${date_and_time}.")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
file(READ CHANGELOG changelog_text)
string(REPLACE ";" "<semicolon>" changelog_text "${changelog_text}")
string(REPLACE "\n" ";" changelog_lines "${changelog_text}")
set(debian_changelog "")
set(entry "")
set(trailer "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^([0-9][^ ]*) \\(([0-9]+-[0-9]+-[0-9]+)( [0-9][0-9]:[0-9][0-9])?\\)$")
    set(version ${CMAKE_MATCH_1})
    set(when "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
    if(NOT CMAKE_MATCH_3)
      string(APPEND when " 12:00")
    endif()
    arglines_date(debian_date "${when}" -R)
    if(NOT changelog_newest)
      set(changelog_newest ${version})
      arglines_date(arglines_source_date_epoch "${when}" +%s)
    endif()
    string(APPEND debian_changelog "${entry}${trailer}")
    set(entry "arglines (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${arglines_maintainer}  ${debian_date}\n\n")
  elseif(entry AND line MATCHES "^  ")
    string(APPEND entry "${line}\n")
  endif()
endforeach()
string(APPEND debian_changelog "${entry}${trailer}")
if(NOT changelog_newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
    "CHANGELOG's newest entry is ${changelog_newest}, but the project's version is ${PROJECT_VERSION}.")
endif()
string(REPLACE "<semicolon>" ";" debian_changelog "${debian_changelog}")
string(STRIP "${debian_changelog}" debian_changelog)
file(CONFIGURE OUTPUT changelog CONTENT "${debian_changelog}\n" @ONLY)
arglines_gzip(changelog)

# Debian's machine-readable copyright file, made from LICENSE.
file(STRINGS LICENSE license)
list(POP_FRONT license license_name license_blank)
string(REPLACE ";" "\n " license_text " ${license}")
string(REGEX REPLACE "\n \n" "\n .\n" license_text "${license_text}")
file(CONFIGURE OUTPUT copyright CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: arglines

Files: *
Copyright: 2026 The arglines developers
License: Expat
@license_text@
]] @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS CHANGELOG LICENSE)
add_custom_target(arglines_docs ALL DEPENDS changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)

set(CPACK_PACKAGE_VENDOR "The arglines developers")
set(CPACK_PACKAGE_CONTACT "${arglines_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[
arglines writes every argument after its own name to standard output, each
as a line of its own, byte for byte, and says so when output is lost. The
manual page, arglines(1), tells the rest.]])
set(CPACK_SYSTEM_NAME Linux-${arglines_deb_arch})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${arglines_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# dpkg-shlibdeps knows only the host's libraries, so a cross-built .deb
# would have no true dependencies.
set(CPACK_ARGLINES_SOURCE_DATE_EPOCH ${arglines_source_date_epoch})
file(CONFIGURE OUTPUT CPackProjectConfig.cmake CONTENT [[
# Every file in the packages carries the time of CHANGELOG's newest entry,
# unless the one who packages names another.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ARGLINES_SOURCE_DATE_EPOCH}")
endif()
set(arglines_cross_build "@CMAKE_CROSSCOMPILING@")
if(CPACK_GENERATOR STREQUAL "DEB")
  if(arglines_cross_build)
    message(FATAL_ERROR "cpack -G DEB works in a native build only: "
      "dpkg-shlibdeps cannot find the dependencies of a cross-built program.")
  endif()
  set(CPACK_COMPONENTS_ALL @arglines_deb_component@ doc)
endif()
]] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
