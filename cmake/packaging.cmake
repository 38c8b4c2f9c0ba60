# The packages: cpack -G DEB, cpack -G RPM, cpack -G TGZ, and the keyring
# and release packages.  What each carries, how it is built, hardened and
# checked, and why: docs/packaging.md.

set(arglines_maintainer "arglines developers <arglines@example.org>")

# The target's triplet, and its names in Debian and in RPM.  A cross
# toolchain keeps the target's libraries in /usr/TRIPLET/lib.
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
set(arglines_deb_libdirs "")
if(CMAKE_CROSSCOMPILING)
  set(arglines_deb_libdirs -l/usr/${arglines_triplet}/lib)
endif()
# The architectures that Fedora or openSUSE ship, by their RPM names.
set(rpm_arch_amd64 x86_64)
set(rpm_arch_i386 i686)
set(rpm_arch_arm64 aarch64)
set(rpm_arch_armhf armv7hl)
set(rpm_arch_ppc64el ppc64le)
set(rpm_arch_s390x s390x)
set(rpm_arch_riscv64 riscv64)
set(arglines_rpm_arch "${rpm_arch_${arglines_deb_arch}}")

# Debian's flags: what dpkg-buildflags gives for the target's architecture
# with every hardening feature.  Its file prefix map names the folder that
# configure ran in; our own maps cover the source and build folders.
find_program(ARGLINES_DPKG_BUILDFLAGS dpkg-buildflags)
function(arglines_debian_flags out)
  set(flags "")
  if(ARGLINES_DPKG_BUILDFLAGS)
    foreach(name IN LISTS ARGN)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
          DEB_HOST_ARCH=${arglines_deb_arch} ${ARGLINES_DPKG_BUILDFLAGS} --get ${name}
        OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      separate_arguments(value UNIX_COMMAND "${value}")
      list(APPEND flags ${value})
    endforeach()
    list(FILTER flags EXCLUDE REGEX "^-f(file|debug)-prefix-map=")
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
arglines_debian_flags(deb_compile_flags CPPFLAGS CXXFLAGS)
arglines_debian_flags(deb_link_flags LDFLAGS)
if(NOT ARGLINES_DPKG_BUILDFLAGS)
  message(STATUS "The .deb's program is built without Debian's hardening: dpkg-buildflags "
    "is missing (Debian: dpkg-dev).")
endif()
# Fedora's, from its hardened compiler and linker specs: stack-clash
# protection, level 3 of FORTIFY_SOURCE, CET on x86.
set(rpm_compile_flags -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong
  -fstack-clash-protection -Werror=format-security -fPIE)
if(arglines_rpm_arch MATCHES "^(x86_64|i686)$")
  list(APPEND rpm_compile_flags -fcf-protection)
elseif(arglines_rpm_arch STREQUAL "aarch64")
  list(APPEND rpm_compile_flags -mbranch-protection=standard)
endif()
set(rpm_link_flags -pie -Wl,-z,relro -Wl,-z,now)

# The program that package KIND (deb or rpm) carries, in the build's KIND/,
# compiled and linked with those flags, and stripped as dh_strip and
# Fedora's find-debuginfo strip: no symbols, no .comment, no .note.
function(arglines_packaged kind)
  set(target arglines_${kind})
  arglines_executable(${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME arglines RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${kind}/unstripped)
  # A packager's own flags stand in for ours.
  if(NOT CMAKE_CXX_FLAGS MATCHES "[^ ]")
    target_compile_options(${target} PRIVATE ${${kind}_compile_flags})
  endif()
  if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "[^ ]")
    target_link_options(${target} PRIVATE ${${kind}_link_flags})
  endif()
  # The C++ libraries that g++ links by default serve nothing here, and
  # each one the loader maps costs start-up.
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  set(stripped ${PROJECT_BINARY_DIR}/${kind}/arglines)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
      -o ${stripped} $<TARGET_FILE:${target}>
    VERBATIM)
  install(PROGRAMS ${stripped} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${kind} EXCLUDE_FROM_ALL)
endfunction()
arglines_packaged(deb)
# Debian 12's lintian has no pattern for the executables of the MIPS
# release 6 ports, and takes them for another architecture's.
if(arglines_deb_arch MATCHES "^mips(64)?r6el$")
  file(WRITE ${PROJECT_BINARY_DIR}/lintian-overrides
    "arglines: binary-from-other-architecture [usr/bin/arglines]\n")
  install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME arglines COMPONENT deb EXCLUDE_FROM_ALL)
endif()
if(arglines_rpm_arch)
  arglines_packaged(rpm)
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
set(rpm_changelog "")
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
    arglines_date(rpm_date "${when}" "+%a %b %d %Y")
    arglines_date(entry_epoch "${when}" +%s)
    if(NOT changelog_newest)
      set(changelog_newest ${version})
      set(arglines_source_date_epoch ${entry_epoch})
    elseif(NOT entry_epoch LESS newer_epoch)
      # The APT repository's Release carries the newest entry's time, and
      # apt ignores a Release older than the one it has.
      message(FATAL_ERROR "CHANGELOG's entry ${version} (${when}) is not older than the one above it.")
    endif()
    set(newer_epoch ${entry_epoch})
    string(APPEND debian_changelog "${entry}${trailer}")
    set(entry "arglines (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${arglines_maintainer}  ${debian_date}\n\n")
    string(APPEND rpm_changelog "\n* ${rpm_date} ${arglines_maintainer} - ${version}-1\n")
  elseif(entry AND line MATCHES "^  ")
    string(APPEND entry "${line}\n")
    # RPM's items start with a hyphen, its continuations with blanks.
    string(REGEX REPLACE "^  \\* " "- " line "${line}")
    string(REGEX REPLACE "^    " "  " line "${line}")
    string(APPEND rpm_changelog "${line}\n")
  endif()
endforeach()
string(APPEND debian_changelog "${entry}${trailer}")
if(NOT changelog_newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
    "CHANGELOG's newest entry is ${changelog_newest}, but the project's version is ${PROJECT_VERSION}.")
endif()
foreach(kind debian rpm)
  string(REPLACE "<semicolon>" ";" ${kind}_changelog "${${kind}_changelog}")
  string(STRIP "${${kind}_changelog}" ${kind}_changelog)
endforeach()
file(CONFIGURE OUTPUT changelog CONTENT "${debian_changelog}\n" @ONLY)
file(CONFIGURE OUTPUT rpm-changelog CONTENT "${rpm_changelog}\n" @ONLY)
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

# The keyring and release packages, which point apt, dnf and zypper at the
# release's repositories and carry the keys they trust.  arglines does not
# depend on them: apt keeps back an upgrade that brings a new dependency.
set(ARGLINES_REPO_URL "" CACHE STRING
  "Where the release set is served; with ARGLINES_REPO_KEYS, cpack can make the keyring and release packages")
set(ARGLINES_REPO_KEYS "" CACHE PATH
  "A folder with the repositories' public keys: arglines-archive-keyring.gpg, and RPM-GPG-KEY-arglines-ID for each")
set(arglines_has_repo no)
if(ARGLINES_REPO_URL)
  set(keyring ${ARGLINES_REPO_KEYS}/arglines-archive-keyring.gpg)
  file(GLOB rpm_keys ${ARGLINES_REPO_KEYS}/RPM-GPG-KEY-arglines-*)
  if(NOT EXISTS ${keyring} OR NOT rpm_keys)
    message(FATAL_ERROR "ARGLINES_REPO_URL needs ARGLINES_REPO_KEYS, a folder with "
      "arglines-archive-keyring.gpg and RPM-GPG-KEY-arglines-ID for each key.")
  endif()
  set(arglines_has_repo yes)
  string(REGEX REPLACE "/+$" "" repo_url "${ARGLINES_REPO_URL}")
  set(apt_keyring /usr/share/keyrings/arglines-archive-keyring.gpg)
  file(CONFIGURE OUTPUT repo/arglines.sources CONTENT [[
Types: deb
URIs: @repo_url@/deb
Suites: stable
Components: main
Signed-By: @apt_keyring@
]] @ONLY)
  file(WRITE ${PROJECT_BINARY_DIR}/repo/conffiles "/etc/apt/sources.list.d/arglines.sources\n")
  # Lintian speaks for Debian's own archive, which never adds a source.
  # A third party's keyring package is for exactly that, and apt takes a
  # binary keyring in Signed-By only by the name .gpg (sources.list(5)).
  file(WRITE ${PROJECT_BINARY_DIR}/repo/lintian-overrides
    "arglines-archive-keyring: package-installs-apt-sources [etc/apt/sources.list.d/arglines.sources]\n"
    "arglines-archive-keyring: openpgp-file-has-implementation-specific-extension [usr/share/keyrings/arglines-archive-keyring.gpg]\n")
  install(FILES ${PROJECT_BINARY_DIR}/repo/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME arglines-archive-keyring COMPONENT keyring EXCLUDE_FROM_ALL)
  install(FILES ${keyring} DESTINATION ${CMAKE_INSTALL_DATADIR}/keyrings COMPONENT keyring EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/repo/arglines.sources DESTINATION /etc/apt/sources.list.d
    COMPONENT keyring EXCLUDE_FROM_ALL)
  # dnf and zypper check the metadata's signature and each package's, and
  # stop where the repository cannot be had rather than go on without it.
  set(gpgkeys "")
  set(rpm_filelist "")
  foreach(key IN LISTS rpm_keys)
    get_filename_component(name ${key} NAME)
    string(APPEND gpgkeys " file:///etc/pki/rpm-gpg/${name}")
    list(APPEND rpm_filelist "%config(noreplace) /etc/pki/rpm-gpg/${name}")
  endforeach()
  string(STRIP "${gpgkeys}" gpgkeys)
  file(CONFIGURE OUTPUT repo/arglines.repo CONTENT [[
[arglines]
name=arglines
baseurl=@repo_url@/rpm
type=rpm-md
enabled=1
autorefresh=1
gpgcheck=1
repo_gpgcheck=1
pkg_gpgcheck=1
skip_if_unavailable=0
gpgkey=@gpgkeys@
]] @ONLY)
  install(FILES ${rpm_keys} DESTINATION /etc/pki/rpm-gpg COMPONENT release EXCLUDE_FROM_ALL)
  foreach(dir /etc/yum.repos.d /etc/zypp/repos.d)
    install(FILES ${PROJECT_BINARY_DIR}/repo/arglines.repo DESTINATION ${dir} COMPONENT release EXCLUDE_FROM_ALL)
    list(APPEND rpm_filelist "%config(noreplace) ${dir}/arglines.repo")
  endforeach()
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/arglines-archive-keyring COMPONENT keyring EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/arglines-release COMPONENT release EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_VENDOR "The arglines developers")
set(CPACK_PACKAGE_CONTACT "${arglines_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[
arglines writes every argument after its own name to standard output, each
as a line of its own, byte for byte, and says so when output is lost. The
manual page, arglines(1), tells the rest.]])
set(CPACK_SYSTEM_NAME Linux-${arglines_deb_arch})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${arglines_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack's own call of dpkg-shlibdeps knows only the host's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
find_program(ARGLINES_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(arglines_has_dpkg no)
if(ARGLINES_DPKG_SHLIBDEPS AND ARGLINES_DPKG_ARCHITECTURE)
  set(arglines_has_dpkg yes)
endif()
file(WRITE ${PROJECT_BINARY_DIR}/shlibdeps/debian/control "Source: arglines\n\nPackage: arglines\nArchitecture: any\n")
# A cross toolchain's C library comes with a shlibs file alone, which asks
# for the toolchain's own version of it.  dpkg-shlibdeps takes a symbols
# file from a library that is being built, so the target's C library goes
# into shlibdeps/ as one, with a symbols file made from the host's libc6
# one (cmake/libc-symbols.awk).  The host's file has no entry for the
# oldest versions of some targets, which are older than any version it
# names and so never the one needed.
if(CMAKE_CROSSCOMPILING AND arglines_has_dpkg)
  file(GLOB target_libc /usr/${arglines_triplet}/lib/libc.so.6*)
  find_program(ARGLINES_DPKG_QUERY dpkg-query REQUIRED)
  execute_process(COMMAND ${ARGLINES_DPKG_QUERY} --search ${target_libc}
    OUTPUT_VARIABLE libc_owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE ":.*" "" libc_owner "${libc_owner}")
  execute_process(COMMAND ${ARGLINES_DPKG_QUERY} --control-path ${libc_owner} shlibs
    OUTPUT_VARIABLE libc_shlibs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${ARGLINES_DPKG_QUERY} --control-path libc6 symbols
    OUTPUT_VARIABLE host_symbols OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(libc_shlibs)
    file(STRINGS ${libc_shlibs} libc_package REGEX "^libc ")
  endif()
  list(LENGTH target_libc found)
  if(NOT found EQUAL 1 OR NOT libc_package MATCHES "^libc [0-9.]+ ([a-z0-9.+-]+)" OR NOT host_symbols)
    message(FATAL_ERROR "The .deb's dependency on the C library needs the cross toolchain's "
      "libc (${target_libc}), its package's shlibs file and the host's libc6 symbols file.")
  endif()
  set(libc_package ${CMAKE_MATCH_1})
  string(REGEX REPLACE ":.*|-${arglines_deb_arch}-cross$" "" libc_package "${libc_package}")
  get_filename_component(libc_soname ${target_libc} NAME)
  set(libc_dir ${PROJECT_BINARY_DIR}/shlibdeps/debian/libc)
  file(COPY ${target_libc} DESTINATION ${libc_dir}/lib)
  file(MAKE_DIRECTORY ${libc_dir}/DEBIAN)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -T ${target_libc}
    COMMAND awk -v "header=${libc_soname} ${libc_package} #MINVER#" -f ${PROJECT_SOURCE_DIR}/cmake/libc-symbols.awk
      ${host_symbols} -
    OUTPUT_FILE ${libc_dir}/DEBIAN/symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Could not make the symbols file of ${target_libc}.")
  endif()
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${arglines_rpm_arch})
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PACKAGE_SUMMARY "Write each argument as a line of its own")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm-changelog)
set(CPACK_RPM_PACKAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The system's own folders, which no package owns.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1)
# The same bytes from every machine: the host name and the build time are
# the project's.  The program comes stripped, and rpm's own steps after
# the install (strip, build-ID links) would run the host's tools on another
# architecture's program.
set(CPACK_RPM_SPEC_MORE_DEFINE [[
%define packager @arglines_maintainer@
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define _build_id_links none
%define __os_install_post %{nil}]])
string(CONFIGURE "${CPACK_RPM_SPEC_MORE_DEFINE}" CPACK_RPM_SPEC_MORE_DEFINE @ONLY)

set(CPACK_ARGLINES_SOURCE_DATE_EPOCH ${arglines_source_date_epoch})
set(CPACK_ARGLINES_RPM_FILELIST "${rpm_filelist}")
file(CONFIGURE OUTPUT CPackProjectConfig.cmake CONTENT [[
# Every file in the packages carries the time of CHANGELOG's newest entry,
# unless the one who packages names another.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ARGLINES_SOURCE_DATE_EPOCH}")
endif()
# cpack -D CPACK_ARGLINES_PACKAGE=repo makes the keyring package (-G DEB)
# or the release package (-G RPM) in place of arglines.
if(CPACK_ARGLINES_PACKAGE STREQUAL "repo")
  if(NOT "@arglines_has_repo@" STREQUAL "yes")
    message(FATAL_ERROR "The repositories' packages need ARGLINES_REPO_URL and ARGLINES_REPO_KEYS at configure.")
  endif()
  if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGE_NAME arglines-archive-keyring)
    set(CPACK_COMPONENTS_ALL keyring)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE all)
    set(CPACK_DEBIAN_PACKAGE_SECTION misc)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "@PROJECT_BINARY_DIR@/repo/conffiles")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keys and sources of the arglines APT repository")
    set(CPACK_PACKAGE_DESCRIPTION
      "The keys that sign the arglines APT repository, and its entry in\napt's sources, which trusts those keys alone. Later versions carry\nthe keys that later releases are signed with.")
  elseif(CPACK_GENERATOR STREQUAL "RPM")
    set(CPACK_PACKAGE_NAME arglines-release)
    set(CPACK_COMPONENTS_ALL release)
    set(CPACK_RPM_PACKAGE_ARCHITECTURE noarch)
    set(CPACK_RPM_PACKAGE_SUMMARY "Keys and repository configuration of the arglines RPM repository")
    set(CPACK_RPM_PACKAGE_DESCRIPTION
      "The keys that sign the arglines RPM repository and its packages, and its\nentry for dnf and zypper, which checks both. Later versions carry the\nkeys that later releases are signed with.")
    set(CPACK_RPM_USER_FILELIST "${CPACK_ARGLINES_RPM_FILELIST}")
    list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      /etc/pki /etc/pki/rpm-gpg /etc/yum.repos.d /etc/zypp /etc/zypp/repos.d)
  endif()
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL deb doc)
  # The dependencies as dpkg-shlibdeps finds them for the target's
  # architecture, in its libraries.  A cross toolchain's shlibs files name
  # the target's architecture, which a package of that architecture leaves
  # out.
  if(NOT "@arglines_has_dpkg@" STREQUAL "yes")
    message(FATAL_ERROR "cpack -G DEB needs dpkg-shlibdeps: apt-get install dpkg-dev")
  endif()
  execute_process(COMMAND "@ARGLINES_DPKG_ARCHITECTURE@" -a@arglines_deb_arch@ -c
      "@ARGLINES_DPKG_SHLIBDEPS@" -O @arglines_deb_libdirs@ "@PROJECT_BINARY_DIR@/deb/arglines"
    WORKING_DIRECTORY "@PROJECT_BINARY_DIR@/shlibdeps"
    OUTPUT_VARIABLE shlibdeps ERROR_VARIABLE shlibdeps_errors RESULT_VARIABLE failed)
  if(failed OR NOT shlibdeps MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of the .deb's program: ${shlibdeps_errors}")
  endif()
  string(REGEX REPLACE "(^|[,|] *)([a-z0-9][a-z0-9.+-]*):[a-z0-9-]+" "\\1\\2"
    depends "${CMAKE_MATCH_1}")
  # Where a symbols file names the cross package itself (libgcc-s1-armel-cross).
  string(REGEX REPLACE "-@arglines_deb_arch@-cross( |,|$)" "\\1"
    CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  if(NOT CPACK_RPM_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "cpack -G RPM: no RPM distribution ships @arglines_deb_arch@.")
  endif()
  set(CPACK_COMPONENTS_ALL rpm doc)
endif()
# rpm only lowers the times of files newer than SOURCE_DATE_EPOCH; every
# file of every .rpm takes it here, so that no file keeps its build's time.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_PRE_BUILD_SCRIPTS "@PROJECT_BINARY_DIR@/rpm-times.cmake")
endif()
]] @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/rpm-times.cmake [[
file(GLOB_RECURSE staged LIST_DIRECTORIES TRUE "${CPACK_TEMPORARY_DIRECTORY}/*")
execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged} COMMAND_ERROR_IS_FATAL ANY)
]])
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
