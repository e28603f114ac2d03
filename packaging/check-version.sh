#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the version in CMakeLists.txt's project(), the one place it is
# set, and fails, saying where, unless the manual's footer, the newest entry
# of CHANGELOG.md, the RPM spec (its Version and newest %changelog entry)
# and the Debian changelog carry the same version. Each PROGRAM given (a
# built reframe or reframe.exe, of any architecture) must carry exactly one
# string "reframe version ..." (LC_ALL=C grep -ao reads it; neither
# binutils nor the program's own machine is needed), and that the tree's:
# the version, with "+snapshot" after it exactly when CHANGELOG.md has
# entries under [Unreleased]; else the script fails, naming the program and
# what it carries.
#   packaging/check-version.sh [PROGRAM...]
set -euo pipefail
# What each program carries, read before leaving the caller's directory:
# one string a line, "-" for a file that cannot be read.
programs=("$@")
carried=()
for program in "${programs[@]}"; do
  if [ -f "$program" ] && [ -r "$program" ]; then
    carried+=("$(LC_ALL=C grep -ao 'reframe version [[:graph:]]*' -- "$program" || true)")
  else
    carried+=(-)
  fi
done
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(reframe VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "CMakeLists.txt: no version in project(reframe VERSION ...)" >&2
  exit 1
fi
status=0
manual=$(sed -n 's/^\.TH REFRAME 1 [0-9-]* "reframe \([^"]*\)".*/\1/p' docs/reframe.1)
if [ "$manual" != "$version" ]; then
  echo "docs/reframe.1: the footer says version '$manual', CMakeLists.txt $version" >&2
  status=1
fi
newest=$(sed -n 's/^## \[\([0-9][0-9.]*\)\] - [0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}$/\1/p' CHANGELOG.md |
  sed -n 1p)
if [ "$newest" != "$version" ]; then
  echo "CHANGELOG.md: the newest entry is for version '$newest', CMakeLists.txt says $version" >&2
  status=1
fi
spec=$(sed -n 's/^Version:[[:space:]]*//p' packaging/rpm/reframe.spec)
if [ "$spec" != "$version" ]; then
  echo "packaging/rpm/reframe.spec: Version is '$spec', CMakeLists.txt says $version" >&2
  status=1
fi
# The newest %changelog entry ends "- <version>-<release>".
spec_log=$(sed -n '/^%changelog/,$s/^\* .* - \([0-9][0-9.]*\)-[^ ]*$/\1/p' \
  packaging/rpm/reframe.spec | sed -n 1p)
if [ "$spec_log" != "$version" ]; then
  echo "packaging/rpm/reframe.spec: the newest %changelog entry is for version '$spec_log'," \
    "CMakeLists.txt says $version" >&2
  status=1
fi
debian=$(sed -n '1s/^reframe (\([0-9][0-9.]*\)-[^)]*).*/\1/p' packaging/debian/changelog)
if [ "$debian" != "$version" ]; then
  echo "packaging/debian/changelog: the newest entry is for version '$debian'," \
    "CMakeLists.txt says $version" >&2
  status=1
fi
unreleased=$(packaging/unreleased.sh)
expected="reframe version $version"
if [ -n "$unreleased" ]; then
  expected="$expected+snapshot"
  why="CMakeLists.txt's version, and CHANGELOG.md has entries under [Unreleased]"
else
  why="CMakeLists.txt's version, and CHANGELOG.md has none under [Unreleased]"
fi
for i in "${!programs[@]}"; do
  program=${programs[i]}
  if [ "${carried[i]}" = - ]; then
    echo "$program: no such file, or it cannot be read" >&2
    status=1
  elif [ -z "${carried[i]}" ]; then
    echo "$program: carries no \"reframe version ...\" string; '$expected' expected ($why)" >&2
    status=1
  elif [[ ${carried[i]} == *$'\n'* ]]; then
    echo "$program: carries $(wc -l <<<"${carried[i]}") version strings," \
      "'${carried[i]//$'\n'/"', '"}'; one expected, '$expected'" >&2
    status=1
  elif [ "${carried[i]}" != "$expected" ]; then
    echo "$program: carries '${carried[i]}', not '$expected' ($why)" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "$version"
exit "$status"
