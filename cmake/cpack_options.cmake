# SPDX-License-Identifier: MIT
# Read by cpack for each generator: which install components each kind of
# package holds (cmake/packaging.cmake lists them).
#   DEB: one package per group: reframe (runtime) and, for this machine,
#        reframe-dev (development), each with its copyright file and
#        changelog in usr/share/doc/<package>. Each has a summary of its own
#        in its description, so the common one is not added.
#   RPM: the program, its manual and the licence, in one package.
#   TGZ, ZIP: for people who want the program: the program's component and
#        LICENSE, in a folder named as the archive is.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(reframe_deb_components "")
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(CPACK_COMPONENT_${upper}_GROUP ${component})
    set(CPACK_COMPONENT_${upper}_DEB_GROUP ${component})
    list(APPEND reframe_deb_components ${component} ${component}_deb)
  endforeach()
  set(CPACK_COMPONENTS_ALL ${reframe_deb_components})
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_RPM_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime rpm_license)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
elseif(CPACK_GENERATOR MATCHES "TGZ|ZIP")
  set(CPACK_COMPONENTS_ALL runtime archive_license)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
