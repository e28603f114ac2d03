#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Bumps the version to VERSION (x.y.z), released on DATE (YYYY-MM-DD, today
# in UTC unless given), in every file that carries it: the first step of
# cutting a release (docs/packaging.md, "Cutting a release"). It changes the
# files and commits nothing; review them with git diff, and commit them as
# one commit.
#   CMakeLists.txt             project(reframe VERSION x.y.z ...)
#   CHANGELOG.md               what is under [Unreleased] becomes the entry
#                              "## [x.y.z] - DATE"; [Unreleased] stays, empty
#   docs/reframe.1             the .TH line's date and version
#   packaging/rpm/reframe.spec Version:, and a new %changelog entry
#   packaging/debian/changelog a new x.y.z-1 entry on top
#   packaging/debian/reframe.lintian-overrides  removed while it holds only
#                              the override for a first upload, which no
#                              longer is one
#   tests/consumer/CMakeLists.txt, docs/library.md, README.md  on a new
#                              major version, the version find_package()
#                              asks for
# Ends with packaging/check-version.sh.
#   packaging/bump-version.sh VERSION [DATE]
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: packaging/bump-version.sh VERSION [DATE]" >&2
  exit 2
fi
version=$1
day=${2:-$(date -u +%F)}
cd "$(dirname "$0")/.."
if ! [[ $version =~ ^([0-9]+)\.[0-9]+\.[0-9]+$ ]]; then
  echo "bump-version.sh: '$version' is not a version x.y.z" >&2
  exit 1
fi
major=${BASH_REMATCH[1]}
if ! [[ $day =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] || ! date -u -d "$day" >/dev/null 2>&1; then
  echo "bump-version.sh: '$day' is not a date YYYY-MM-DD" >&2
  exit 1
fi
old=$(packaging/check-version.sh)
if [ "$old" = "$version" ]; then
  echo "bump-version.sh: the version is $version already" >&2
  exit 1
fi
unreleased=$(packaging/unreleased.sh)
if [ -z "$unreleased" ]; then
  echo "bump-version.sh: CHANGELOG.md has nothing under [Unreleased] to release" >&2
  exit 1
fi
maintainer=$(sed -n 's/^Maintainer: //p' packaging/debian/control)

sed -i "s/^project(reframe VERSION $old /project(reframe VERSION $version /" CMakeLists.txt
sed -i "0,/^## \[Unreleased\]\$/s//## [Unreleased]\n\n## [$version] - $day/" CHANGELOG.md
sed -i "s/^\.TH REFRAME 1 [0-9-]* \"reframe $old\"/.TH REFRAME 1 $day \"reframe $version\"/" \
  docs/reframe.1
rpm_day=$(LC_ALL=C date -u -d "$day" '+%a %b %d %Y')
sed -i -e "s/^\(Version:[[:space:]]*\)$old\$/\1$version/" \
  -e "s/^%changelog\$/%changelog\n* $rpm_day $maintainer - $version-1\n- New upstream release $version: see CHANGELOG.md\n/" \
  packaging/rpm/reframe.spec
debian_log=$(mktemp)
trap 'rm -f "$debian_log"' EXIT
{
  echo "reframe ($version-1) unstable; urgency=medium"
  echo
  echo "  * New upstream release $version: see CHANGELOG.md."
  echo
  echo " -- $maintainer  $(LC_ALL=C date -u -d "$day" '+%a, %d %b %Y 00:00:00 +0000')"
  echo
  cat packaging/debian/changelog
} >"$debian_log"
cat "$debian_log" >packaging/debian/changelog
overrides=packaging/debian/reframe.lintian-overrides
if [ -f "$overrides" ] && [ "$(grep -v '^#' "$overrides" | grep -c .)" = 1 ] &&
  grep -q '^reframe: initial-upload-closes-no-bugs' "$overrides"; then
  git rm -q "$overrides"
fi
if [ "${old%%.*}" != "$major" ]; then
  sed -i "s/find_package(reframe [0-9]*\.0 REQUIRED)/find_package(reframe $major.0 REQUIRED)/" \
    tests/consumer/CMakeLists.txt docs/library.md README.md
fi
packaging/check-version.sh >/dev/null
git status --short
echo "bumped $old to $version ($day): review with git diff, then commit"
