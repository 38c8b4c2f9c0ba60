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
# semicolon would split a CMake list, so it travels as a stand-in.
file(READ CHANGELOG changelog_text)
string(REPLACE ";" "<semicolon>" changelog_text "${changelog_text}")
string(REPLACE "\n" ";" changelog_lines "${changelog_text}")
set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
set(day_names Sun Mon Tue Wed Thu Fri Sat)
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(debian_changelog "")
set(entry "")
set(trailer "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^([0-9][^ ]*) \\(([0-9]+)-0?([0-9]+)-0?([0-9]+)( [0-9][0-9]:[0-9][0-9])?\\)$")
    set(version ${CMAKE_MATCH_1})
    set(y ${CMAKE_MATCH_2})
    set(m ${CMAKE_MATCH_3})
    set(d ${CMAKE_MATCH_4})
    set(time "${CMAKE_MATCH_5}")
    if(NOT time)
      set(time " 12:00")
    endif()
    if(NOT changelog_newest)
      set(changelog_newest ${version})
    endif()
    # The day of the week, by Sakamoto's method.
    math(EXPR month_index "${m} - 1")
    list(GET month_offsets ${month_index} offset)
    set(yy ${y})
    if(m LESS 3)
      math(EXPR yy "${y} - 1")
    endif()
    math(EXPR weekday "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${offset} + ${d}) % 7")
    list(GET day_names ${weekday} day_name)
    list(GET month_names ${month_index} month_name)
    if(d LESS 10)
      set(d "0${d}")
    endif()
    string(APPEND debian_changelog "${entry}${trailer}")
    set(entry "arglines (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${arglines_maintainer}  ${day_name}, ${d} ${month_name} ${y}${time}:00 +0000\n\n")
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
file(CONFIGURE OUTPUT CPackProjectConfig.cmake CONTENT [[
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
