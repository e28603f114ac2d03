# SPDX-License-Identifier: MIT
# The version the program carries, for a user to find in the executable (it
# takes no arguments): "reframe version X.Y.Z", and "+snapshot" after it
# while CHANGELOG.md has entries under [Unreleased], as packaging/unreleased.sh
# reads them: any non-blank line down to the next "## " heading. It goes
# into the generated header reframe_version.h, which app/main.cc alone
# includes. Included by the top-level CMakeLists.txt.
set(reframe_changelog_file ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
if(NOT EXISTS ${reframe_changelog_file})
  message(FATAL_ERROR "CHANGELOG.md is missing: the program's version cannot be told a release's "
                      "or a snapshot's without it")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${reframe_changelog_file})
file(READ ${reframe_changelog_file} reframe_rest)
set(reframe_rest "\n${reframe_rest}")
set(reframe_version_text "reframe version ${PROJECT_VERSION}")
while(TRUE)
  string(FIND "${reframe_rest}" "\n## [Unreleased]" reframe_at)
  if(reframe_at EQUAL -1)
    break()
  endif()
  # From the end of the heading's line to the next heading (or the end).
  math(EXPR reframe_at "${reframe_at} + 1")
  string(SUBSTRING "${reframe_rest}" ${reframe_at} -1 reframe_rest)
  string(FIND "${reframe_rest}" "\n" reframe_at)
  if(reframe_at EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${reframe_rest}" ${reframe_at} -1 reframe_rest)
  string(FIND "${reframe_rest}" "\n## " reframe_at)
  string(SUBSTRING "${reframe_rest}" 0 ${reframe_at} reframe_section)
  # A checkout with CR-LF line ends (git on Windows) reads the same.
  if(reframe_section MATCHES "[^ \t\r\n]")
    string(APPEND reframe_version_text "+snapshot")
    break()
  endif()
  if(reframe_at EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${reframe_rest}" ${reframe_at} -1 reframe_rest)
endwhile()
message(STATUS "The program carries: ${reframe_version_text}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/reframe_version.h CONTENT
     "// SPDX-License-Identifier: MIT
// Made by cmake/version.cmake from project() and CHANGELOG.md.
#pragma once

namespace reframe_app {
// Kept in the executable though nothing reads it, for `strings`. Declared
// extern first, so that debug information gives its place rather than a
// second copy of its value.
extern const char kVersionText[];
[[gnu::used]] const char kVersionText[] = \"@reframe_version_text@\";
}  // namespace reframe_app
" @ONLY)
