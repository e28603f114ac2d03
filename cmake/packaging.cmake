# SPDX-License-Identifier: MIT
# What the packages carry besides the program: the licence, the changelog
# and the compressed manual, each made from the one file in the source tree
# that holds it (LICENSE, CHANGELOG.md, docs/reframe.1), and the package
# descriptions. Included by the top-level CMakeLists.txt before CPack.
#
# Install components beyond runtime and development, left out of a plain
# `cmake --install`: each goes only into the packages that want it (see
# cmake/cpack_options.cmake):
#   runtime_deb, development_deb   usr/share/doc/<package>/{copyright,changelog.gz}
#   rpm_license                    usr/share/licenses/reframe/LICENSE (%license)
#   archive_license                LICENSE at the top of a .tar.gz or .zip

set(REFRAME_MAINTAINER "The reframe authors <reframe@example.org>"
    CACHE STRING "Maintainer of the packages, as \"Name <address>\"")

set(reframe_description
    "The filter reads binary records on standard input and writes each complete
one on standard output in the same order: 3 lead bytes and a 2-byte
little-endian length field (the payload size less one) are followed by a
payload of 1 to 65536 bytes and a 2-byte trailer; each record goes out as
the marker byte 0x01, the header, the trailer and the payload. Every byte
passes unchanged, a record cut short at the end of the input is dropped,
and every complete record is written before the filter waits for more
input, so it can sit in a live pipeline.")

# The changelog's entry for this version: its date (YYYY-MM-DD) and its
# lines. The packages' changelogs are made from it, so a version without an
# entry cannot be packaged.
file(READ ${PROJECT_SOURCE_DIR}/CHANGELOG.md reframe_changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                                                               ${PROJECT_SOURCE_DIR}/LICENSE)
string(REPLACE "." "\\." reframe_version_pattern ${PROJECT_VERSION})
if(NOT reframe_changelog MATCHES
   "\n## \\[${reframe_version_pattern}\\] - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\n")
  message(FATAL_ERROR "CHANGELOG.md has no entry \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" "
                      "for the version in project()")
endif()
set(reframe_release_year ${CMAKE_MATCH_1})
math(EXPR reframe_release_month "${CMAKE_MATCH_2}")
math(EXPR reframe_release_day "${CMAKE_MATCH_3}")
# The entry runs from its heading to the next version's heading.
string(REGEX REPLACE ".*\n## \\[${reframe_version_pattern}\\][^\n]*\n" "" reframe_entry
                     "${reframe_changelog}")
string(REGEX REPLACE "\n## .*" "\n" reframe_entry "${reframe_entry}")

# The release date in RFC 5322 form, for the Debian and RPM changelogs; the
# weekday by Sakamoto's method.
set(reframe_month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(reframe_month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
set(reframe_day_names Sun Mon Tue Wed Thu Fri Sat)
math(EXPR reframe_month_index "${reframe_release_month} - 1")
list(GET reframe_month_names ${reframe_month_index} reframe_month_name)
list(GET reframe_month_offsets ${reframe_month_index} reframe_month_offset)
set(reframe_weekday_year ${reframe_release_year})
if(reframe_release_month LESS 3)
  math(EXPR reframe_weekday_year "${reframe_weekday_year} - 1")
endif()
math(EXPR reframe_weekday
     "(${reframe_weekday_year} + ${reframe_weekday_year} / 4 - ${reframe_weekday_year} / 100 \
+ ${reframe_weekday_year} / 400 + ${reframe_month_offset} + ${reframe_release_day}) % 7")
list(GET reframe_day_names ${reframe_weekday} reframe_day_name)
if(reframe_release_day LESS 10)
  set(reframe_day_padded 0${reframe_release_day})
else()
  set(reframe_day_padded ${reframe_release_day})
endif()

# The entry's list items as Debian ("  * ...") and RPM ("- ...") changelog
# lines; subsection headings and blank lines are dropped.
string(REPLACE ";" "\\;" reframe_entry "${reframe_entry}")
string(REPLACE "\n" ";" reframe_entry_lines "${reframe_entry}")
set(reframe_deb_items "")
set(reframe_rpm_items "")
foreach(line IN LISTS reframe_entry_lines)
  if(line MATCHES "^- (.*)")
    string(APPEND reframe_deb_items "  * ${CMAKE_MATCH_1}\n")
    string(APPEND reframe_rpm_items "- ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  +(.*)")
    string(APPEND reframe_deb_items "    ${CMAKE_MATCH_1}\n")
    string(APPEND reframe_rpm_items "  ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(NOT reframe_deb_items)
  message(FATAL_ERROR "CHANGELOG.md's entry for ${PROJECT_VERSION} lists no changes")
endif()
set(reframe_generated ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(WRITE ${reframe_generated}/changelog
     "reframe (${PROJECT_VERSION}) unstable; urgency=medium\n\n${reframe_deb_items}\n"
     " -- ${REFRAME_MAINTAINER}  ${reframe_day_name}, ${reframe_day_padded} "
     "${reframe_month_name} ${reframe_release_year} 00:00:00 +0000\n")
file(WRITE ${reframe_generated}/rpm-changelog
     "* ${reframe_day_name} ${reframe_month_name} ${reframe_day_padded} ${reframe_release_year} "
     "${REFRAME_MAINTAINER} - ${PROJECT_VERSION}-1\n${reframe_rpm_items}")

# The Debian copyright file (machine-readable format 1.0): the copyright
# line and the licence text of LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE reframe_license_lines)
set(reframe_license_text "")
set(reframe_copyright "")
foreach(line IN LISTS reframe_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)")
    set(reframe_copyright ${CMAKE_MATCH_1})
  elseif(reframe_copyright)
    if(line STREQUAL "")
      string(APPEND reframe_license_text " .\n")
    else()
      string(APPEND reframe_license_text " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" reframe_license_text "${reframe_license_text}")
if(NOT reframe_copyright OR NOT reframe_license_text)
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by the licence text")
endif()
file(WRITE ${reframe_generated}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: reframe\n"
     "Upstream-Contact: ${REFRAME_MAINTAINER}\n\n"
     "Files: *\n"
     "Copyright: ${reframe_copyright}\n"
     "License: MIT\n\n"
     "License: MIT\n"
     "${reframe_license_text}")

if(NOT WIN32)
  # The manual and the Debian changelog compressed as Debian wants them:
  # gzip at its best, with no name or time stamp in the header.
  find_program(REFRAME_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT reframe.1.gz
                     COMMAND ${REFRAME_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/docs/reframe.1 >
                             ${CMAKE_CURRENT_BINARY_DIR}/reframe.1.gz
                     DEPENDS docs/reframe.1 VERBATIM)
  add_custom_command(OUTPUT packaging/changelog.gz
                     COMMAND ${REFRAME_GZIP} -9 -n -c ${reframe_generated}/changelog >
                             ${reframe_generated}/changelog.gz
                     DEPENDS ${reframe_generated}/changelog VERBATIM)
  add_custom_target(reframe_compressed_docs ALL DEPENDS reframe.1.gz packaging/changelog.gz)
  # Installing needs the manual: whatever builds the program makes it too.
  add_dependencies(reframe reframe_compressed_docs)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/reframe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT runtime)
  set(reframe_deb_components runtime development)
  set(reframe_deb_packages reframe reframe-dev)
  foreach(component package IN ZIP_LISTS reframe_deb_components reframe_deb_packages)
    install(FILES ${reframe_generated}/copyright ${reframe_generated}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}_deb
            EXCLUDE_FROM_ALL)
  endforeach()
  # A static program is a deliberate choice (cross builds for other
  # machines, to run there without any of their libraries); the Debian
  # package says so to lintian.
  if(CMAKE_EXE_LINKER_FLAGS MATCHES "(^| )-static( |$)")
    install(FILES packaging/lintian-overrides-static DESTINATION
                  ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME reframe
            COMPONENT runtime_deb EXCLUDE_FROM_ALL)
  endif()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/reframe
          COMPONENT rpm_license EXCLUDE_FROM_ALL)
endif()
install(FILES LICENSE DESTINATION . COMPONENT archive_license EXCLUDE_FROM_ALL)

# Debian: the maintainer, and descriptions whose first line is the summary
# (cmake/cpack_options.cmake keeps CPack from adding the common one).
set(CPACK_PACKAGE_CONTACT ${REFRAME_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${REFRAME_MAINTAINER})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}\n${reframe_description}")
# Debian's armhf starts at ARMv7; older ARM boards need the armel build.
if(reframe_debian_architecture STREQUAL "armhf")
  string(APPEND CPACK_DEBIAN_RUNTIME_DESCRIPTION "

This build needs an ARMv7 processor or later: a Raspberry Pi 2 or later.
The first Raspberry Pi and the Pi Zero or Zero W (ARMv6) cannot run it:
they take the armel archive, reframe-${PROJECT_VERSION}-linux-armel.tar.gz.")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "${PROJECT_DESCRIPTION} (development files)
${reframe_description}

This package holds the filter core as a static C++ library, its headers
and a CMake package configuration: find_package(reframe) gives the target
reframe::core.")

# RPM: one package of the program, its manual and the licence.
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RPM_PACKAGE_DESCRIPTION "${reframe_description}")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_CHANGELOG_FILE ${reframe_generated}/rpm-changelog)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/reframe/LICENSE")
# The directories that hold the files belong to the system.
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/licenses /usr/share/man
     /usr/share/man/man1)
# CPack has stripped the program with the target's own strip; rpmbuild's
# post-install steps would run this machine's strip over it, and the
# manual is already compressed. No build-id links: the program alone is
# the package. The build host is a fixed name and the build time and file
# times come from SOURCE_DATE_EPOCH where set, so the package is the same
# wherever it is built.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define packager ${REFRAME_MAINTAINER}
%define __os_install_post %{nil}
%define _build_id_links none
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")
